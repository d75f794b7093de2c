// An object created once per process: the first creation to finish is kept, a creation that asks
// for the object again gets the one kept, and the others are dropped.
#include <gtest/gtest.h>

#include "python/once_cell.h"

namespace tyx::py {
namespace {

class Interpreter : public ::testing::Environment {
  public:
    void SetUp() override { Py_InitializeEx(0); }
};

[[maybe_unused]] const auto* const interpreter =
    ::testing::AddGlobalTestEnvironment(new Interpreter);

TEST(OnceCell, TheFirstCreationIsKeptForEveryLaterCall) {
    OnceCell cell;
    int creations = 0;
    auto create = [&] {
        ++creations;
        return PyList_New(0);
    };
    PyObject* first = cell.get_or_create(create);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cell.get_or_create(create), first);
    EXPECT_EQ(creations, 1);
}

TEST(OnceCell, AFailedCreationIsTriedAgain) {
    OnceCell cell;
    EXPECT_EQ(cell.get_or_create([]() -> PyObject* {
        PyErr_SetString(PyExc_RuntimeError, "not yet");
        return nullptr;
    }),
              nullptr);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyErr_Clear();
    EXPECT_NE(cell.get_or_create([] { return PyList_New(0); }), nullptr);
}

TEST(OnceCell, ACreationThatAsksForTheObjectAgainGetsTheOneKept) {
    OnceCell cell;
    PyObject* inner = nullptr;
    PyObject* outer = nullptr;
    PyObject* kept = cell.get_or_create([&] {
        inner = cell.get_or_create([] { return PyList_New(0); });
        outer = PyList_New(0);
        Py_XINCREF(outer);  // the test's own, to see the cell drop the other
        return outer;
    });
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(kept, inner);
    EXPECT_EQ(cell.get_or_create([] { return PyList_New(0); }), inner);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(Py_REFCNT(outer), 1);
    Py_DECREF(outer);
}

}  // namespace
}  // namespace tyx::py
