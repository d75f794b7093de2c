// The rule by which the extension gives up references, in an embedded interpreter: a drop is made
// on the spot in an ordinary frame, also in a call made while the program's own exception unwinds
// or on a thread state the program made; a frame that a C++ exception unwinds leaves what it would
// free to its call, which drops it when it returns; a call nested in another drops only what its
// own frames left; calls that finish in another order than they began each drop what their frames
// left by the time they return; and a call unwound for good leaves what its frames left.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "python/pyref.h"

namespace tyx::py {
namespace {

class Interpreter : public ::testing::Environment {
  public:
    void SetUp() override {
        Py_InitializeEx(0);
        ASSERT_EQ(PyRun_SimpleString("freed = []\n"
                                     "class Noted:\n"
                                     "    def __init__(self, name): self.name = name\n"
                                     "    def __del__(self): freed.append(self.name)\n"),
                  0);
    }
};

[[maybe_unused]] const auto* const interpreter =
    ::testing::AddGlobalTestEnvironment(new Interpreter);

PyObject* main_global(const char* name) {
    return PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), name);
}

// A new object whose finalizer notes its name in `freed`.
PyObject* noted(const char* name) {
    PyObject* object = PyObject_CallFunction(main_global("Noted"), "s", name);
    EXPECT_NE(object, nullptr);
    return object;
}

// What was freed since the last call, in order.
std::string take_freed() {
    PyObject* list = main_global("freed");
    std::string names;
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i)
        names += PyUnicode_AsUTF8(PyList_GetItem(list, i));
    PyList_SetSlice(list, 0, PyList_Size(list), nullptr);
    return names;
}

// Holds a reference to `name` in each of `depth` frames, then throws from the deepest.
void throw_holding(const char* name, int depth) {
    PyRef held(noted(name));
    if (depth > 1) {
        throw_holding(name, depth - 1);
    } else {
        throw std::runtime_error("unwinding");
    }
}

void unwind_holding(const char* name, int depth = 1) {
    try {
        throw_holding(name, depth);
    } catch (const std::runtime_error&) {
    }
}

TEST(ReferenceDrops, AnOrdinaryFrameDropsOnTheSpot) {
    EntryPointCall frame(__builtin_frame_address(0));
    { PyRef object(noted("a")); }
    EXPECT_EQ(take_freed(), "a");
    EXPECT_EQ(frame.left_count(), 0U);
    frame.finish();
}

TEST(ReferenceDrops, AnUnwoundFrameLeavesWhatItWouldFreeToTheEntryPoint) {
    EntryPointCall frame(__builtin_frame_address(0));
    unwind_holding("a");
    EXPECT_EQ(take_freed(), "");
    EXPECT_EQ(frame.left_count(), 1U);
    frame.finish();
    EXPECT_EQ(take_freed(), "a");
    EXPECT_EQ(frame.left_count(), 0U);
}

TEST(ReferenceDrops, AnUnwoundFrameDropsOnTheSpotWhatItDoesNotFree) {
    EntryPointCall frame(__builtin_frame_address(0));
    PyObject* shared = noted("shared");
    try {
        PyRef held = PyRef::borrow(shared);
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(Py_REFCNT(shared), 1);
    EXPECT_EQ(frame.left_count(), 0U);
    Py_DECREF(shared);
    EXPECT_EQ(take_freed(), "shared");
    frame.finish();
}

TEST(ReferenceDrops, ANestedCallDropsOnlyWhatItsFramesLeft) {
    EntryPointCall outer(__builtin_frame_address(0));
    unwind_holding("o");
    {
        EntryPointCall nested(__builtin_frame_address(0));
        unwind_holding("n");
        EXPECT_EQ(nested.left_count(), 1U);
        nested.finish();
        EXPECT_EQ(take_freed(), "n");
    }
    EXPECT_EQ(outer.left_count(), 1U);
    outer.finish();
    EXPECT_EQ(take_freed(), "o");
}

// Two calls of one thread that finish in another order than they began, as when a greenlet
// suspends the first inside a callback and the second is entered from another greenlet: `first`
// is entered, then `second`, then `first` returns while `second` is in progress.
TEST(ReferenceDrops, CallsThatFinishOutOfOrderDropWhatTheirFramesLeftByTheirReturn) {
    std::optional<EntryPointCall> first(std::in_place, __builtin_frame_address(0));
    unwind_holding("a");
    std::optional<EntryPointCall> second(std::in_place, __builtin_frame_address(0));
    unwind_holding("b");
    EXPECT_EQ(second->left_count(), 1U);
    // The call entered first drops what both left, the later call's too.
    first->finish();
    first.reset();
    EXPECT_EQ(take_freed(), "ba");
    // What the later call's frames leave after that is still its own to drop.
    unwind_holding("c");
    EXPECT_EQ(second->left_count(), 1U);
    second->finish();
    second.reset();
    EXPECT_EQ(take_freed(), "c");
    EXPECT_EQ(left_references.count, 0U);
}

TEST(ReferenceDrops, ACallEnteredAfterCallsThatFinishedOutOfOrderDropsWhatItLeft) {
    std::optional<EntryPointCall> first(std::in_place, __builtin_frame_address(0));
    std::optional<EntryPointCall> second(std::in_place, __builtin_frame_address(0));
    first->finish();
    first.reset();
    second->finish();
    second.reset();
    {
        EntryPointCall later(__builtin_frame_address(0));
        unwind_holding("l");
        EXPECT_EQ(later.left_count(), 1U);
        later.finish();
        EXPECT_EQ(take_freed(), "l");
    }
    EXPECT_EQ(left_references.count, 0U);
}

// Makes a call while an exception of the program unwinds the frame that holds it, as a destructor
// of an embedding may run Python code.
struct CallDuringUnwind {
    ~CallDuringUnwind() {
        EntryPointCall frame(__builtin_frame_address(0));
        { PyRef object(noted("a")); }
        EXPECT_EQ(take_freed(), "a");
        unwind_holding("b");
        EXPECT_EQ(take_freed(), "");
        EXPECT_EQ(frame.left_count(), 1U);
        frame.finish();
        EXPECT_EQ(take_freed(), "b");
    }
};

TEST(ReferenceDrops, ACallMadeWhileTheProgramsExceptionUnwindsDropsOnTheSpot) {
    try {
        CallDuringUnwind call;
        throw std::runtime_error("the program's own");
    } catch (const std::runtime_error&) {
    }
}

TEST(ReferenceDrops, ACallOnAThreadStateTheProgramMadeDropsOnTheSpot) {
    PyThreadState* own = PyThreadState_Get();
    PyThreadState* made = PyThreadState_New(PyThreadState_GetInterpreter(own));
    PyThreadState_Swap(made);
    {
        EntryPointCall frame(__builtin_frame_address(0));
        { PyRef object(noted("a")); }
        EXPECT_EQ(take_freed(), "a");
        frame.finish();
    }
    PyThreadState_Swap(own);
    PyThreadState_Clear(made);
    PyThreadState_Delete(made);
}

// Calls on thread states the program made, one for each of its coroutines, that finish out of
// order: the call entered first runs on its own state again while the later call is in progress.
TEST(ReferenceDrops, ACallOnAThreadStateOfItsOwnDropsOnTheSpotWhileALaterCallIsInProgress) {
    PyThreadState* own = PyThreadState_Get();
    PyThreadState* first_state = PyThreadState_New(PyThreadState_GetInterpreter(own));
    PyThreadState* second_state = PyThreadState_New(PyThreadState_GetInterpreter(own));
    PyThreadState_Swap(first_state);
    std::optional<EntryPointCall> first(std::in_place, __builtin_frame_address(0));
    PyThreadState_Swap(second_state);
    std::optional<EntryPointCall> second(std::in_place, __builtin_frame_address(0));
    PyThreadState_Swap(first_state);
    { PyRef object(noted("a")); }
    EXPECT_EQ(take_freed(), "a");
    EXPECT_EQ(first->left_count(), 0U);
    first->finish();
    first.reset();
    PyThreadState_Swap(second_state);
    second->finish();
    second.reset();
    PyThreadState_Swap(own);
    for (PyThreadState* made : {first_state, second_state}) {
        PyThreadState_Clear(made);
        PyThreadState_Delete(made);
    }
}

TEST(ReferenceDrops, AFrameKeepsAsManyAsItsCallLeaves) {
    EntryPointCall frame(__builtin_frame_address(0));
    unwind_holding("x", 1000);
    EXPECT_EQ(take_freed(), "");
    EXPECT_EQ(frame.left_count(), 1000U);
    frame.finish();
    EXPECT_EQ(take_freed(), std::string(1000, 'x'));
}

// Takes back the reference most recently left, which no call will drop.
PyObject* take_back_left() {
    PyObject* object = left_references.last().object;
    left_references.pop();
    return object;
}

TEST(ReferenceDrops, AnEntryPointUnwoundForGoodLeavesWhatItsFramesLeft) {
    {
        EntryPointCall frame(__builtin_frame_address(0));
        unwind_holding("kept");
        EXPECT_EQ(frame.left_count(), 1U);
    }
    {
        EntryPointCall later(__builtin_frame_address(0));
        later.finish();
    }
    EXPECT_EQ(take_freed(), "");
    PyObject* kept = take_back_left();
    EXPECT_EQ(Py_REFCNT(kept), 1);
    Py_DECREF(kept);
    EXPECT_EQ(take_freed(), "kept");
}

TEST(ReferenceDrops, AReferenceLeftOutsideEveryEntryPointStaysLeft) {
    unwind_holding("kept");
    {
        EntryPointCall later(__builtin_frame_address(0));
        later.finish();
    }
    EXPECT_EQ(take_freed(), "");
    Py_DECREF(take_back_left());
    EXPECT_EQ(take_freed(), "kept");
}

}  // namespace
}  // namespace tyx::py
