#include "python/pyref.h"

#include <dlfcn.h>

#include <cstdlib>
#include <exception>
#include <initializer_list>

namespace tyx::py {
namespace {

using ThreadStateQuery = PyThreadState* (*)();
using FinalizingQuery = int (*)();

// What the extension asks of the interpreter under names that differ between versions.
struct InterpreterQueries {
    // The thread state that holds the lock, with none when no thread does: the process's one up
    // to CPython 3.11, the calling thread's from 3.12, which has none while it waits for the lock.
    // Unlike PyThreadState_Get, it asks nothing of the caller, so a thread that does not hold the
    // lock may ask.
    ThreadStateQuery lock_holder = nullptr;
    // Whether the interpreter is finalizing.
    FinalizingQuery finalizing = nullptr;
};

// The first of `names` that the interpreter exports: public from 3.13, private before.
template <class Function>
Function find_query(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (void* found = dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<Function>(found);
    }
    return nullptr;
}

const InterpreterQueries& interpreter_queries() {
    static const InterpreterQueries queries{
        find_query<ThreadStateQuery>({"PyThreadState_GetUnchecked", "_PyThreadState_UncheckedGet"}),
        find_query<FinalizingQuery>({"Py_IsFinalizing", "_Py_IsFinalizing"}),
    };
    return queries;
}

bool interpreter_finalizing() {
    const FinalizingQuery finalizing = interpreter_queries().finalizing;
    return finalizing != nullptr && finalizing() != 0;
}

}  // namespace

bool holds_interpreter_lock() {
    const ThreadStateQuery lock_holder = interpreter_queries().lock_holder;
    // An interpreter that exports neither name is asked whether it is still initialized, which it
    // stops being as it begins to end other threads.
    if (lock_holder == nullptr) return Py_IsInitialized() != 0;
    PyThreadState* holder = lock_holder();
    if (holder == nullptr) return false;
    // From 3.13 a thread has a state only while it holds the lock.
    if (Py_Version >= 0x030D0000) return true;
    // Before, a state may say otherwise while the interpreter finalizes and ends the other
    // threads: 3.12 makes a state current before it takes the lock, and up to 3.11 a state the
    // finalization freed may come back at the same address. An interpreter that finalizes lets no
    // thread take the lock but its own, so a call on any other thread was entered before.
    const EntryRecord& entry = innermost_entry;
    if (!entry.while_finalizing && interpreter_finalizing()) return false;
    // Up to 3.11 the state is the process's, and is the calling thread's if its innermost call was
    // entered with it (a program may give a thread states of its own) or if it is the one
    // Python's own calls made for it.
    return Py_Version >= 0x030C0000 || holder == entry.thread_state ||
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
    const ThreadStateQuery lock_holder = interpreter_queries().lock_holder;
    innermost_entry = {lock_holder ? lock_holder() : nullptr, interpreter_finalizing(),
                       std::uncaught_exceptions()};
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
