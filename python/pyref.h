// The one owning reference type for Python objects of the extension, and the one rule by which
// the references it gives up are dropped.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

#include "python/call_record.h"

namespace tyx::py {

// A reference is dropped where the binding is done with it, with the interpreter lock held, as
// Python drops its own: dropping may free the object and run its finalizer, which then runs where
// a pure-Python caller would expect it.
//
// Two kinds of frames may not run a finalizer, and so may not drop a reference that would free
// its object. An interpreter that is finalizing ends a daemon thread that takes the lock again by
// unwinding its stack (pthread_exit, on CPython 3.11 to 3.13), without the lock: the frames that
// unwind passes may not touch a reference count at all. And a frame that a C++ exception unwinds
// may not run Python code: were that code to end the thread, its unwind would start inside the
// first one, and the process would end. Such a frame leaves the reference to its call (see
// EntryPointCall), which drops it when it returns to the interpreter; a thread being ended never
// returns, and leaves it as the interpreter leaves the rest of what the thread held. A drop that
// does not free its object runs no code and is made on the spot.
//
// A drop in an ordinary frame may itself end the thread, in the finalizer it runs. So every frame
// between the interpreter and a drop lets an unwind through: PyRef's destructor is not noexcept,
// nor is any destructor that drops a reference, nor any function that runs one.

// Whether the calling thread holds the interpreter lock, which a thread that an interpreter ends
// by an unwind never does.
bool holds_interpreter_lock();

// A reference that a frame could not drop, with the serial of the call most recently entered on
// its thread when it was left (see call_record.h).
struct LeftReference {
    PyObject* object;
    std::uint64_t serial;
};

// The references that frames of the calling thread's calls left, in the order they were left, and
// so by serial.
inline constinit thread_local ThreadArray<LeftReference> left_references;

// Keeps a reference that a frame could not drop, for the call that will drop it; runs nothing,
// and leaves the reference for good when memory has run out.
void leave_for_call_end(PyObject* object) noexcept;

// One call of an entry point: its record among the thread's calls, with the facts of the stack
// and of the interpreter it was entered with. A frame leaves a reference marked with the serial of
// the call most recently entered, at least its own call's, and a call that returns drops what was
// left since it began: whatever order the thread's calls finish in, each call drops by its return
// what its frames left, and a nested call never drops what a call further out left before it. A
// call that is unwound for good leaves what its frames left.
class EntryPointCall {
  public:
    // Made first in every call, with the lock held, outside any try block, by the entry point
    // whose frame is `entry_frame`: every frame that checks the stack for the call lies below it,
    // also where the compiler inlines nothing. Reading the C++ runtime's count of exceptions in
    // flight makes its per-thread state exist while memory is at hand (glibc allocates a loaded
    // library's thread-local storage when a thread first touches it, and aborts the process when
    // that fails).
    explicit EntryPointCall(const void* entry_frame) noexcept;

    // False when memory for the record ran out: what the call's frames leave is then left to the
    // calls around it.
    bool recorded() const { return record_.recorded(); }

    // Drops what was left since the call began, where the entry point returns to the interpreter
    // with the lock held. A finalizer run here may call the extension again, and that call drops
    // what its own frames leave.
    void finish() noexcept(false);

    // How many left references finish() would drop; for the tests.
    std::size_t left_count() const;

  private:
    RecordedCall record_;
};

// Whether a C++ exception thrown in the extension's innermost call unwinds the calling frame.
inline bool unwinding() {
    return std::uncaught_exceptions() > innermost_call().exceptions_in_flight;
}

// Gives up one reference by the rule above.
inline void let_go(PyObject* object) noexcept(false) {
    if (holds_interpreter_lock() && (Py_REFCNT(object) > 1 || !unwinding())) {
        Py_DECREF(object);
    } else {
        leave_for_call_end(object);
    }
}

// Owns one strong reference (or none) and gives it up by let_go in its destructor, so that every
// early return of a function that builds Python objects is correct by construction.
class PyRef {
  public:
    PyRef() = default;
    // Takes over a new reference, which may be null after a failed call.
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyRef(PyRef&& other) noexcept : object_(other.release()) {}
    PyRef& operator=(PyRef&& other) noexcept(false) {
        PyRef taken(std::move(other));
        std::swap(object_, taken.object_);
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() noexcept(false) {
        if (object_ != nullptr) let_go(object_);
    }

    // Adds a reference of its own to a borrowed object.
    static PyRef borrow(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference to the caller, who becomes responsible for it.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }

  private:
    PyObject* object_ = nullptr;
};

// A finalizer run by a drop may end the thread by an unwind, which a noexcept frame would turn
// into the end of the process.
static_assert(!std::is_nothrow_destructible_v<PyRef>);

}  // namespace tyx::py
