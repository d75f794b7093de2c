"""The stack a call runs on is the one the thread library describes, and what the kernel tells of
the main thread's is used where the mappings cannot be read: a child forked from a created thread,
whose one thread has the process's id and the created thread's stack, and a process whose
mappings are hidden, such a child among them, all get every call's result, a TyxError or a
RecursionError, never a signal. Each case runs in a fresh interpreter, so that a stack overflow fails the test instead of
ending the test run."""

import resource

import pytest

from c_programs import build, preloading
from support import SCALE, UNDER_SANITIZER, run_python

# Run in the child with where to make the calls, the stack size in KiB of the thread that makes
# them or forks (0 for the usual size), which deep call to make (see DEEP), and the stack limit in
# bytes to raise the soft limit to once the interpreter runs (0 keeps it). Prints the outcome of
# an ordinary call and then of the deep call, as `outcome` names them.
CALLS = r'''
import os, resource, sys, threading, vorpel
from support import Chain, Table, nested, outcome


DEEP = {
    "mappings": lambda: vorpel.compile("{{ a }}",
                                       vars={"a": nested(250, lambda v: Table({"a": v}))}),
    "chain": lambda: vorpel.compile("{{ a }}", vars={"a": Chain(0)}),
    "padded chain": lambda: vorpel.compile("{{ a }}", vars={"a": Chain(200)}),
}


def ordinary():
    vars = {"user": Table({"name": "Ada", "tags": ["a", ("b",)]})}
    return vorpel.compile("{{ user.name }} {{ user.tags }}", vars=vars)


def calls():
    os.write(1, f"ordinary: {outcome(ordinary)}\n".encode())
    os.write(1, f"deep: {outcome(DEEP[sys.argv[3]])}\n".encode())


def forked(first_call_before):
    if first_call_before:
        outcome(ordinary)
    child = os.fork()
    if child == 0:
        try:
            calls()
        finally:
            os._exit(0)
    os.write(1, f"child ended with {os.waitpid(child, 0)[1]}\n".encode())


def raise_stack_limit(size):
    try:
        resource.setrlimit(resource.RLIMIT_STACK, (size, resource.RLIM_INFINITY))
    except ValueError:
        # Raising the hard limit takes a privilege; without it the soft one goes as far as it may.
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        resource.setrlimit(resource.RLIMIT_STACK, (min(size, hard), hard))


# Python's own limit would stop a chain before it reaches the end of any of these stacks.
sys.setrecursionlimit(1_000_000)
if int(sys.argv[4]):
    raise_stack_limit(int(sys.argv[4]))
if sys.argv[1] == "main thread":
    calls()
else:
    threading.stack_size(int(sys.argv[2]) << 10)
    body = {"thread": calls, "fork before first call": lambda: forked(False),
            "fork after first call": lambda: forked(True)}[sys.argv[1]]
    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
'''

ORDINARY = "result 'Ada a, b\\n'"
REFUSED = {"RecursionError", "TyxError from RecursionError"}
# Deep calls that may fit in the stack; a chain ends only where a check refuses its next level.
MAY_FINISH = {"mappings"}


def run_calls(where, thread_kib, deep, stack_limit=None, raised_limit=0, **variables):
    """The child's run of CALLS, started under `stack_limit` when one is given, which raises its
    limit to `raised_limit` once it runs when that is not 0."""
    def limit_stack():
        resource.setrlimit(resource.RLIMIT_STACK,
                           (stack_limit, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    return run_python(CALLS, where, str(thread_kib), deep, str(raised_limit), timeout=180,
                      preexec_fn=limit_stack if stack_limit else None, **variables)


def assert_outcomes(run, where, deep, ordinary_outcomes=(ORDINARY,)):
    """The lines of the calls: the ordinary call's outcome, and then the deep call's, made in a
    child forked for them where `where` forks, which must end cleanly."""
    # A signal shows as the status, with the outcomes after it left out.
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.splitlines()
    if where.startswith("fork"):
        # The child's lines come first, and its status last: a signal's number if one ended it.
        *lines, status = lines
        assert status == "child ended with 0", run.stderr[-2000:]
    outcomes = dict(line.split(": ", 1) for line in lines)
    assert list(outcomes) == ["ordinary", "deep"], lines
    assert outcomes["ordinary"] in ordinary_outcomes
    assert outcomes["deep"] in REFUSED or (deep in MAY_FINISH and
                                           outcomes["deep"].startswith("result "))


# A thread of 64 KiB may have too little stack left for any call.
FORKS = {
    "thread of 64 KiB, forked before its first call":
        ("fork before first call", SCALE * 64, "mappings", {ORDINARY, *REFUSED}),
    "thread of 64 KiB, forked after its first call":
        ("fork after first call", SCALE * 64, "mappings", {ORDINARY, *REFUSED}),
    "thread of the usual size, forked before its first call":
        ("fork before first call", 0, "padded chain", {ORDINARY}),
    "thread of the usual size, forked after its first call":
        ("fork after first call", 0, "padded chain", {ORDINARY}),
}


@pytest.mark.parametrize("where,thread_kib,deep,ordinary_outcomes", FORKS.values(),
                         ids=FORKS.keys())
def test_a_child_forked_from_a_thread_is_held_to_the_threads_stack(where, thread_kib, deep,
                                                                    ordinary_outcomes):
    assert_outcomes(run_calls(where, thread_kib, deep), where, deep, ordinary_outcomes)


@pytest.fixture(scope="module")
def hidden_mappings(tmp_path_factory):
    """A library that, preloaded, makes the process's mappings unreadable."""
    library = build("hide_proc_maps.c", tmp_path_factory.mktemp("preload") / "hide_proc_maps.so",
                    "-shared", "-fPIC", "-ldl")
    run = run_python("open('/proc/self/maps')", timeout=60, LD_PRELOAD=preloading(library))
    assert "FileNotFoundError" in run.stderr, run.stderr[-2000:]
    return library


@pytest.fixture(scope="module")
def undescribed_stacks(tmp_path_factory):
    """A library that, preloaded, makes the thread library describe no thread's stack."""
    return build("undescribed_stacks.c",
                 tmp_path_factory.mktemp("preload") / "undescribed_stacks.so", "-shared", "-fPIC")


# The stack limits at start and raised to once running, in bytes, and whether the thread library
# describes no stack either. A limit raised after start bounds no stack but the main thread's,
# which a forked child's one thread does not run on.
HIDDEN = {
    "main thread, stack limit of 1 MiB": ("main thread", 0, "chain", 1 << 20, 0, False),
    "main thread, stack limit of 8 MiB": ("main thread", 0, "padded chain", 8 << 20, 0, False),
    "main thread, stack limit of 8 MiB, no stack described":
        ("main thread", 0, "padded chain", 8 << 20, 0, True),
    "thread of 96 KiB": ("thread", SCALE * 96, "chain", None, 0, False),
    "thread of 1 MiB, forked before its first call, stack limit raised to 4 TiB":
        ("fork before first call", SCALE * 1024, "chain", None, 4 << 40, False),
    "thread of 1 MiB, forked before its first call, stack limit raised to 4 TiB, no stack "
    "described": ("fork before first call", SCALE * 1024, "chain", None, 4 << 40, True),
}


@pytest.mark.parametrize("where,thread_kib,deep,stack_limit,raised_limit,undescribed",
                         HIDDEN.values(), ids=HIDDEN.keys())
def test_calls_with_the_mappings_hidden_get_their_outcomes(hidden_mappings, undescribed_stacks,
                                                           where, thread_kib, deep, stack_limit,
                                                           raised_limit, undescribed):
    if undescribed and UNDER_SANITIZER:
        pytest.skip("the sanitizer's runtime needs the thread library to describe every thread")
    libraries = [hidden_mappings, *([undescribed_stacks] if undescribed else [])]
    run = run_calls(where, thread_kib, deep, stack_limit, raised_limit,
                    LD_PRELOAD=preloading(" ".join(map(str, libraries))))
    assert_outcomes(run, where, deep)
