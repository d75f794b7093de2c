/* Runs a Python script on the main thread on a stack the program maps itself, as programs that
 * run code on stacks of their own (coroutines, fibers) do: the interpreter starts, runs the
 * script and is finalized there, and nothing describes the stack to the thread library.
 *
 *     own_stack SCRIPT STACK_KIB
 *
 * Exits with 0 when the script raised nothing. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

static ucontext_t caller;
static ucontext_t on_stack;
static const char *script;
static int status = 2;

static void run(void) {
    Py_Initialize();
    status = PyRun_SimpleString(script) == 0 ? 0 : 1;
    if (Py_FinalizeEx() < 0) status = 3;
}

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    script = argv[1];
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t size = (size_t)strtoul(argv[2], NULL, 10) << 10;
    /* An inaccessible page below the stack makes an overflow fault where it happens. */
    char *mapping = mmap(NULL, page + size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED || mprotect(mapping, page, PROT_NONE) != 0) return 2;
    if (getcontext(&on_stack) != 0) return 2;
    on_stack.uc_stack.ss_sp = mapping + page;
    on_stack.uc_stack.ss_size = size;
    on_stack.uc_link = &caller;
    makecontext(&on_stack, run, 0);
    if (swapcontext(&caller, &on_stack) != 0) return 2;
    return status;
}
