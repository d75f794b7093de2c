"""The stack a call runs on is found by where its frame lies, and what the kernel tells of it is
used where the mappings cannot be read: a child forked from a created thread, whose one thread
has the process's id and the created thread's stack, and a process whose mappings are hidden
both get every call's result, a TyxError or a RecursionError, never a signal. Each case runs in
a fresh interpreter, so that a stack overflow fails the test instead of ending the test run."""

import os
import resource
import subprocess
import sys

import pytest

from c_programs import build, preloading
from support import child_environment

# Sanitizers make every frame several times larger, and the binding's own frames, run on the
# calling thread, up to 16 times.
SCALE = 16 if os.environ.get("VORPEL_UNDER_SANITIZER") else 1

# Run in the child with where to make the calls, the stack size in KiB of the thread that makes
# them or forks (0 for the usual size), and which deep call to make (see DEEP). Prints the
# outcome of an ordinary call and then of the deep call, as `outcome` names them.
CALLS = r'''
import os, sys, threading, vorpel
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


# Python's own limit would stop a chain before it reaches the end of any of these stacks.
sys.setrecursionlimit(1_000_000)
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


def run_calls(where, thread_kib, deep, stack_limit=None, **variables):
    def limit_stack():
        resource.setrlimit(resource.RLIMIT_STACK,
                           (stack_limit, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    return subprocess.run([sys.executable, "-c", CALLS, where, str(thread_kib), deep],
                          capture_output=True, text=True, env=child_environment(**variables),
                          timeout=180, preexec_fn=limit_stack if stack_limit else None)


def assert_outcomes(lines, deep, ordinary_outcomes=(ORDINARY,)):
    """The lines of the calls: the ordinary call's outcome, and then the deep call's."""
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
    run = run_calls(where, thread_kib, deep)
    assert run.returncode == 0, run.stderr[-2000:]
    # The child's lines come first, and its status last: a signal's number if one ended it.
    *lines, status = run.stdout.splitlines()
    assert status == "child ended with 0", run.stderr[-2000:]
    assert_outcomes(lines, deep, ordinary_outcomes)


@pytest.fixture(scope="module")
def hidden_mappings(tmp_path_factory):
    """A library that, preloaded, makes the process's mappings unreadable."""
    library = build("hide_proc_maps.c", tmp_path_factory.mktemp("preload") / "hide_proc_maps.so",
                    "-shared", "-fPIC", "-ldl")
    run = subprocess.run([sys.executable, "-c", "open('/proc/self/maps')"], capture_output=True,
                         text=True, env={**os.environ, "LD_PRELOAD": preloading(library)},
                         timeout=60)
    assert "FileNotFoundError" in run.stderr, run.stderr[-2000:]
    return library


HIDDEN = {
    "main thread, stack limit of 1 MiB": ("main thread", 0, "chain", 1 << 20),
    "main thread, stack limit of 8 MiB": ("main thread", 0, "padded chain", 8 << 20),
    "thread of 96 KiB": ("thread", SCALE * 96, "chain", None),
}


@pytest.mark.parametrize("where,thread_kib,deep,stack_limit", HIDDEN.values(), ids=HIDDEN.keys())
def test_calls_with_the_mappings_hidden_get_their_outcomes(hidden_mappings, where, thread_kib,
                                                           deep, stack_limit):
    run = run_calls(where, thread_kib, deep, stack_limit, LD_PRELOAD=preloading(hidden_mappings))
    # A signal shows as the status, with the outcomes after it left out.
    assert run.returncode == 0, run.stderr[-2000:]
    assert_outcomes(run.stdout.splitlines(), deep)
