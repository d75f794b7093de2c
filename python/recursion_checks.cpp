/*
 * Sets RecursionError for a thread short of native stack, and at a call's start checks for
 * MIN_CALLER_STACK of room, raising it when short.
 */
#include "python/recursion_checks.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tyx::py {

void raise_stack_exhausted() {
    PyErr_SetString(PyExc_RecursionError,
                    "the calling thread has too little native stack left for this call");
}

bool caller_has_stack_to_start() {
    if (CallerStackRoom(MIN_CALLER_STACK).left()) return true;
    raise_stack_exhausted();
    return false;
}

}  // namespace tyx::py
