/* Runs a Python script and finalizes the interpreter from a C exit handler, as embeddings commonly
 * do: exit() runs the main thread's thread_local destructors before its exit handlers, so the
 * exit callbacks the script registers run after them.
 *
 *     exit_finalize SCRIPT
 *
 * Exits with 0 when the script raised nothing, and with 120 when finalizing failed. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdlib.h>
#include <unistd.h>

static void finalize(void) {
    if (Py_FinalizeEx() < 0) _exit(120);
}

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    Py_Initialize();
    if (atexit(finalize) != 0) return 2;
    return PyRun_SimpleString(argv[1]) == 0 ? 0 : 1;
}
