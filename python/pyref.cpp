#include "python/pyref.h"

#include <dlfcn.h>

#include <cstdlib>

namespace tyx::py {
namespace {

using ThreadStateQuery = PyThreadState* (*)();

// The thread state that holds the lock, with none when no thread does: the process's one up to
// CPython 3.11, the calling thread's from 3.12, which has none while it waits for the lock. Public
// from 3.13 and under a private name before it; unlike PyThreadState_Get, it asks nothing of the
// caller, so a thread that does not hold the lock may ask.
ThreadStateQuery find_lock_holder_query() {
    for (const char* name : {"PyThreadState_GetUnchecked", "_PyThreadState_UncheckedGet"}) {
        if (void* found = dlsym(RTLD_DEFAULT, name))
            return reinterpret_cast<ThreadStateQuery>(found);
    }
    return nullptr;
}

}  // namespace

bool holds_interpreter_lock() {
    static const ThreadStateQuery lock_holder = find_lock_holder_query();
    // An interpreter that exports neither name is asked whether it is still initialized, which it
    // stops being as it begins to end other threads.
    if (lock_holder == nullptr) return Py_IsInitialized() != 0;
    PyThreadState* holder = lock_holder();
    if (holder == nullptr) return false;
    // From 3.12 a thread has a state only while it holds the lock; up to 3.11 the state is the
    // process's, and is the calling thread's if it is the one Python's own calls made for it.
    return Py_Version >= 0x030C0000 || holder == PyGILState_GetThisThreadState();
}

void leave(PyObject* object) noexcept {
    LeftReferences& left = left_references;
    if (left.count == left.capacity) {
        const std::size_t capacity = left.capacity == 0 ? 16 : 2 * left.capacity;
        void* larger = std::realloc(static_cast<void*>(left.items), capacity * sizeof(PyObject*));
        if (larger == nullptr) return;
        left.items = static_cast<PyObject**>(larger);
        left.capacity = capacity;
    }
    left.items[left.count++] = object;
}

void EntryFrame::finish() noexcept(false) {
    // Read anew at each step: a finalizer's call leaves and drops above this call's part.
    LeftReferences& left = left_references;
    while (left.count > base_) {
        PyObject* object = left.items[--left.count];
        Py_DECREF(object);
    }
    if (left.count == 0 && left.items != nullptr) {
        std::free(left.items);
        left = LeftReferences();
    }
}

}  // namespace tyx::py
