// The one owning reference type for Python objects of the extension, and the one rule by which
// the references it gives up are dropped.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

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
// first one, and the process would end. Such a frame leaves the reference to the entry point it
// belongs to (see EntryFrame), which drops it when it returns to the interpreter; a thread being
// ended never returns, and leaves it as the interpreter leaves the rest of what the thread held.
// A drop that does not free its object runs no code and is made on the spot.
//
// A drop in an ordinary frame may itself end the thread, in the finalizer it runs. So every frame
// between the interpreter and a drop lets an unwind through: PyRef's destructor is not noexcept,
// nor is any destructor that drops a reference, nor any function that runs one.

// Whether the calling thread holds the interpreter lock, which a thread that an interpreter ends
// by an unwind never does.
bool holds_interpreter_lock();

// The references that frames of the calling thread's calls left, the innermost call's last. Plain
// data with nothing to destroy: glibc destroys the main thread's thread_local objects before the
// exit handlers run, which may still call the extension.
struct LeftReferences {
    PyObject** items = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
};

inline constinit thread_local LeftReferences left_references;

// What the calling thread's innermost call of an entry point was entered with: the thread state
// that held the lock, whether the interpreter was finalizing, and the C++ exceptions already in
// flight, which unwind frames outside the extension (an embedding's destructor may run Python
// while its exception unwinds). Plain data, for the reason left_references is.
struct EntryRecord {
    PyThreadState* thread_state = nullptr;
    bool while_finalizing = false;
    int exceptions_in_flight = 0;
};

inline constinit thread_local EntryRecord innermost_entry;

// Keeps a reference that a frame could not drop, for its call's EntryFrame; runs nothing, and
// leaves the reference for good when memory has run out.
void leave(PyObject* object) noexcept;

// The frame of one call of an entry point: it owns what the frames of that call leave (see
// above), and drops it when the call returns through finish(). Calls nest, so a call never drops
// what a call further out left; a call that is unwound for good leaves what its frames left.
class EntryFrame {
  public:
    // Made with the interpreter lock held, as every entry point is called.
    EntryFrame();
    EntryFrame(const EntryFrame&) = delete;
    EntryFrame& operator=(const EntryFrame&) = delete;
    ~EntryFrame() { innermost_entry = outer_entry_; }

    // Drops what the call's frames left, where the entry point returns to the interpreter with
    // the lock held. A finalizer run here may call the extension again, and that call keeps to
    // what its own frames leave.
    void finish() noexcept(false);

    // How many references the call's frames left; for the tests.
    std::size_t left_count() const {
        const std::size_t count = left_references.count;
        return count > base_ ? count - base_ : 0;
    }

  private:
    // How many references were left when the call started.
    std::size_t base_;
    // The record of the call this one is nested in, if any.
    EntryRecord outer_entry_;
};

// Whether a C++ exception thrown in the extension's innermost call unwinds the calling frame.
inline bool unwinding() {
    return std::uncaught_exceptions() > innermost_entry.exceptions_in_flight;
}

// Gives up one reference by the rule above.
inline void let_go(PyObject* object) noexcept(false) {
    if (holds_interpreter_lock() && (Py_REFCNT(object) > 1 || !unwinding())) {
        Py_DECREF(object);
    } else {
        leave(object);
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
