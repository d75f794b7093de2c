#include "python/pyref.h"

#include <dlfcn.h>

#include <cstdlib>

namespace tyx::py {
namespace {

using FinalizingQuery = int (*)();

// The interpreter's own answer, read from the state its threads read before they end: public
// from CPython 3.13, and under a private name before it. An interpreter that exports neither is
// asked whether it is still initialized, which it stops being an instant after it begins to
// finalize.
FinalizingQuery find_finalizing_query() {
    for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
        if (void* found = dlsym(RTLD_DEFAULT, name))
            return reinterpret_cast<FinalizingQuery>(found);
    }
    return nullptr;
}

}  // namespace

bool interpreter_finalizing() {
    static const FinalizingQuery query = find_finalizing_query();
    return query != nullptr ? query() != 0 : !Py_IsInitialized();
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
