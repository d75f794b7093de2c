#include "python/pyref.h"

#include <dlfcn.h>

#include <cstdlib>
#include <exception>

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

ThreadStateQuery lock_holder_query() {
    static const ThreadStateQuery query = find_lock_holder_query();
    return query;
}

}  // namespace

bool holds_interpreter_lock() {
    const ThreadStateQuery lock_holder = lock_holder_query();
    // An interpreter that exports neither name is asked whether it is still initialized, which it
    // stops being as it begins to end other threads.
    if (lock_holder == nullptr) return Py_IsInitialized() != 0;
    PyThreadState* holder = lock_holder();
    if (holder == nullptr) return false;
    // From 3.12 a thread has a state only while it holds the lock. Up to 3.11 the state is the
    // process's, and is the calling thread's if its innermost call was entered with it (a program
    // may give a thread states of its own) or if it is the one Python's own calls made for it.
    return Py_Version >= 0x030C0000 || holder == innermost_entry.thread_state ||
           holder == PyGILState_GetThisThreadState();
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

EntryFrame::EntryFrame() : base_(left_references.count), outer_entry_(innermost_entry) {
    const ThreadStateQuery lock_holder = lock_holder_query();
    innermost_entry = {lock_holder ? lock_holder() : nullptr, std::uncaught_exceptions()};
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
