// A process-wide object created once, on first use, under the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

namespace tyx::py {

// Holds one object that lives until the process ends (a class object); it is never released.
// Creating it may run Python code that lets another thread in, or that asks for the same object
// again: each such creation runs to its end, the first to finish is kept and the others are
// dropped. Nothing is locked, so no thread waits for another and a child forked meanwhile
// inherits no lock.
class OnceCell {
  public:
    // Returns a borrowed pointer to the object, calling `create` (with the interpreter lock held)
    // when no earlier call succeeded; nullptr with a Python exception set when `create` failed.
    template <class Create>
    PyObject* get_or_create(Create&& create) {
        if (PyObject* object = object_.load(std::memory_order_acquire)) return object;
        PyObject* created = create();
        if (created == nullptr) return nullptr;
        PyObject* kept = nullptr;
        if (object_.compare_exchange_strong(kept, created, std::memory_order_acq_rel)) {
            return created;
        }
        Py_DECREF(created);
        return kept;
    }

  private:
    std::atomic<PyObject*> object_{nullptr};
};

}  // namespace tyx::py
