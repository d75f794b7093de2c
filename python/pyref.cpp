#include "python/pyref.h"

#include <dlfcn.h>

#include <exception>

#include "python/thread_stacks.h"

namespace tyx::py {
namespace {

using ThreadStateQuery = PyThreadState* (*)();
using FinalizingQuery = int (*)();

// The test of whether the calling thread holds the lock, chosen once for the interpreter's
// version, with what it asks the interpreter under the names that version exports: the thread
// state it calls current, which, unlike PyThreadState_Get, a thread without the lock may ask for,
// and, before 3.13, whether it is finalizing.
struct LockTest {
    ThreadStateQuery current_state;
    FinalizingQuery finalizing;
    bool (*holds)(const LockTest&, PyThreadState* current);
};

template <class Function>
Function exported(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

// While the interpreter finalizes, no thread but the finalizing one can take the lock, so a call
// entered before finalization began runs on a thread that finalization ends by an unwind (on the
// finalizing thread itself, its drops wait for the call's end).
bool ended_by_finalization(const LockTest& test) {
    return !innermost_call().entered_while_finalizing && test.finalizing() != 0;
}

// From 3.13 a thread's current state is its own, made current once it holds the lock, also while
// the interpreter finalizes.
bool holds_from_3_13(const LockTest&, PyThreadState*) {
    return true;
}

// 3.12's current state is the thread's own, but swapping a state in makes it current before the
// lock is taken, where the finalizing interpreter ends a daemon thread.
bool holds_in_3_12(const LockTest& test, PyThreadState*) {
    return !ended_by_finalization(test);
}

// 3.11's current state is the process's, so it may be another thread's while the calling thread
// has let the lock go: it is the calling thread's when it is the one Python made for the thread or
// one that a call in progress on the thread was entered with (a program may give a thread states
// of its own, one for each of its coroutines, whose calls finish in any order). A state is told by
// its id as well as its address, which a state made later may share. While the interpreter
// finalizes, a thread that finalization ends is told apart first.
bool holds_in_3_11(const LockTest& test, PyThreadState* current) {
    return !ended_by_finalization(test) && (entered_with(current, PyThreadState_GetID(current)) ||
                                            current == PyGILState_GetThisThreadState());
}

const LockTest& lock_test() {
    static const LockTest test =
        Py_Version >= 0x030D0000
            ? LockTest{exported<ThreadStateQuery>("PyThreadState_GetUnchecked"), nullptr,
                       &holds_from_3_13}
            : LockTest{exported<ThreadStateQuery>("_PyThreadState_UncheckedGet"),
                       exported<FinalizingQuery>("_Py_IsFinalizing"),
                       Py_Version >= 0x030C0000 ? &holds_in_3_12 : &holds_in_3_11};
    return test;
}

}  // namespace

bool holds_interpreter_lock() {
    const LockTest& test = lock_test();
    PyThreadState* current = test.current_state();
    return current != nullptr && test.holds(test, current);
}

void leave_for_call_end(PyObject* object) noexcept {
    (void)left_references.push({object, latest_call_serial()});
}

EntryPointCall::EntryPointCall(const void* entry_frame) noexcept
    : record_([entry_frame] {
          const LockTest& test = lock_test();
          PyThreadState* current = test.current_state();
          return CallRecord{.budget_frame = budget_frame_for_call(entry_frame),
                            .thread_state = current,
                            .thread_state_id = current ? PyThreadState_GetID(current) : 0,
                            .entered_while_finalizing = test.finalizing && test.finalizing() != 0,
                            .exceptions_in_flight = std::uncaught_exceptions()};
      }()) {}

void EntryPointCall::finish() noexcept(false) {
    // Read anew at each step: a finalizer's call leaves and drops references of its own.
    while (recorded() && left_references.count > 0 &&
           left_references.last().serial >= record_.serial()) {
        PyObject* object = left_references.last().object;
        left_references.pop();
        Py_DECREF(object);
    }
}

std::size_t EntryPointCall::left_count() const {
    std::size_t count = 0;
    const ThreadArray<LeftReference>& left = left_references;
    while (recorded() && count < left.count &&
           left.items[left.count - 1 - count].serial >= record_.serial())
        ++count;
    return count;
}

}  // namespace tyx::py
