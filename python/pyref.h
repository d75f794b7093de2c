// The one owning reference type for Python objects of the extension, and the one place where the
// references it gives up are dropped.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace tyx::py {

// Dropping a reference may free an object and run its finalizer, which may release the
// interpreter lock; an interpreter that is finalizing ends a daemon thread that takes the lock
// again by unwinding its stack (pthread_exit, on CPython 3.11 to 3.13), without the lock. Were a
// reference dropped where it is given up, that unwind would start inside a destructor, which is
// noexcept and ends the process, and every destructor the unwind runs would drop references
// without the lock. So a reference given up is handed to its thread's queue, and the queue is
// drained only in ordinary frames with the lock held, which an unwind passes through: where an
// entry point is about to return to the interpreter (see Boundary), and where reading a value
// through Python code steps on or ends. A thread ended by such an unwind leaves what its queue
// holds, as the interpreter leaves the rest of what the thread held.
//
// Handing over never allocates, so that a destructor cannot fail: whoever takes a reference
// first promises it a place in the queue, which grows then, in ordinary code.
class DropQueue {
  public:
    constexpr DropQueue() = default;
    DropQueue(const DropQueue&) = delete;
    DropQueue& operator=(const DropQueue&) = delete;
    // Runs when the thread ends, without the lock: what is still queued is left.
    ~DropQueue() { std::free(items_); }

    // A place for `count` more references, to be handed over later; false when memory ran out.
    bool promise(std::size_t count = 1) {
        if (capacity_ - size_ - promised_ < count && !grow(count)) return false;
        promised_ += count;
        return true;
    }
    // Gives back the place of a reference that went elsewhere instead of into the queue.
    void cancel_promise(std::size_t count = 1) { promised_ -= count; }
    // Queues a reference that was promised a place.
    void hand_over(PyObject* object) {
        --promised_;
        items_[size_++] = object;
    }

    std::size_t queued() const { return size_; }

    // Drops every queued reference; only with the lock held, in a frame that a thread's unwind
    // may pass through. A finalizer run here may drain the queue again.
    void drain() {
        while (size_ != 0) {
            PyObject* object = items_[--size_];
            Py_DECREF(object);
        }
    }

    // Drains the queue, as an entry point does before it returns; the room a large call made is
    // given back once no reference is promised a place, so that a thread keeps little between
    // its calls.
    void settle() {
        drain();
        if (promised_ == 0 && capacity_ > KEPT_CAPACITY) {
            std::free(items_);
            items_ = nullptr;
            capacity_ = 0;
        }
    }

  private:
    static constexpr std::size_t KEPT_CAPACITY = 4096;

    [[gnu::noinline]] bool grow(std::size_t count) {
        const std::size_t needed = size_ + promised_ + count;
        std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
        while (capacity < needed)
            capacity *= 2;
        void* larger = std::realloc(static_cast<void*>(items_), capacity * sizeof(PyObject*));
        if (larger == nullptr) return false;
        items_ = static_cast<PyObject**>(larger);
        capacity_ = capacity;
        return true;
    }

    PyObject** items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t promised_ = 0;
    std::size_t capacity_ = 0;
};

// The calling thread's queue. Every entry point touches it first (see Boundary), so that the
// thread's storage and the registration of its destructor are made before any work.
inline DropQueue& thread_drops() {
    static thread_local DropQueue queue;
    return queue;
}

// Owns one strong reference (or none); giving it up in the destructor makes every early return
// of a function that builds Python objects correct without further bookkeeping. The reference is
// dropped later, when the queue is drained (see DropQueue).
class PyRef {
  public:
    PyRef() = default;
    // Takes over a new reference, which may be null after a failed call. Throws bad_alloc, the
    // reference dropped, when no place in the queue can be promised for it.
    explicit PyRef(PyObject* object) : object_(object) {
        if (object_ != nullptr && !thread_drops().promise()) refuse();
    }
    PyRef(PyRef&& other) noexcept : object_(other.release_promised()) {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyRef taken(std::move(other));
        std::swap(object_, taken.object_);
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() {
        if (object_ != nullptr) thread_drops().hand_over(object_);
    }

    // Adds a reference of its own to a borrowed object.
    static PyRef borrow(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference to the caller, who becomes responsible for it.
    PyObject* release() {
        if (object_ != nullptr) thread_drops().cancel_promise();
        return std::exchange(object_, nullptr);
    }

  private:
    // A moved reference keeps the place promised for it.
    PyObject* release_promised() noexcept { return std::exchange(object_, nullptr); }

    // Runs in ordinary code with the lock held, as every new reference is taken.
    [[gnu::noinline, noreturn]] void refuse() {
        Py_DECREF(std::exchange(object_, nullptr));
        throw std::bad_alloc();
    }

    PyObject* object_ = nullptr;
};

}  // namespace tyx::py
