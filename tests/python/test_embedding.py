"""The package in programs that embed the interpreter the tests run with: one that runs Python on
a stack it made itself, whose bounds nothing describes, gets each call's result or a
RecursionError, never a signal; one that finalizes the interpreter from a C exit handler, after
glibc ran the main thread's thread_local destructors, gets the ordinary results of the calls its
Python exit callbacks make."""

import pytest

from c_programs import build, embedding_flags
from support import SCALE, run_program


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("embedding")
    flags = embedding_flags()
    return {name: build(f"{name}.c", folder / name, *flags)
            for name in ("own_stack", "exit_finalize")}


# An ordinary call, and then a chain of calls, each made while the one before reads its vars,
# which only a check of the stack ends. Prints each outcome.
CHAIN = r'''
import sys, vorpel
from support import Chain, Table, outcome

print(outcome(lambda: vorpel.compile("{{ user.name }}", vars={"user": Table({"name": "Ada"})})))
# Python's own limit would stop the chain before it reaches the end of the stack.
sys.setrecursionlimit(1_000_000)
print(outcome(lambda: vorpel.compile("{{ a }}", vars={"a": Chain()})))
'''


# The sizes that programs and coroutine libraries commonly give the stacks they make, in KiB.
@pytest.mark.parametrize("size", [1024, 192, 128])
def test_a_program_that_runs_python_on_a_stack_of_its_own_gets_results_or_a_recursion_error(
        programs, size):
    run = run_program([programs["own_stack"], CHAIN, str(SCALE * size)], timeout=180)
    assert run.returncode == 0, run.stderr[-2000:]
    ordinary, deep = run.stdout.splitlines()
    assert ordinary == "result " + repr("Ada\n")
    assert deep in ("RecursionError", "TyxError from RecursionError")


# Makes calls as the program starts, so that the thread's state exists, and the same calls from
# exit callbacks, which run when a C exit handler finalizes the interpreter. Prints each result.
AT_EXIT = r'''
import atexit, json, vorpel

SOURCE = "{{ greeting }}, {{ user.name }}!"
VARS = {"greeting": "Hello", "user": {"name": "Ada", "tags": ["a", "b"]}}


def calls(compiled, linted):
    results = [vorpel.compile(SOURCE, vars=VARS).output,
               vorpel.compile(SOURCE, vars=VARS, source_map=True).to_json(),
               compiled.to_json(), compiled.to_dict(), compiled.messages,
               vorpel.Message(role="user", content="hi").to_dict(),
               vorpel.Message(role="user", content="hi").to_json(),
               vorpel.check(SOURCE, vars=VARS).to_dict(),
               vorpel.lint("@if x:\n@end\n", vars={"x": 1}).to_dict(), linted.to_json(),
               vorpel.CompileResult(json.loads(compiled.to_json())) == compiled,
               vorpel.scan_imports('@import "./a.tyx"\n')]
    for result in results:
        print(repr(result), flush=True)


COMPILED = vorpel.compile(SOURCE, vars=VARS)
LINTED = vorpel.lint("@if x:\n@end\n", vars={"x": 1})
print("started")
calls(COMPILED, LINTED)
atexit.register(lambda: print("exiting") or calls(COMPILED, LINTED))
'''


def test_calls_from_exit_callbacks_of_a_program_that_finalizes_from_an_exit_handler(programs):
    run = run_program([programs["exit_finalize"], AT_EXIT], timeout=180)
    # A fault shows as a signal, or as the sanitizer's report and its exit status; an exit
    # callback's exception as its report, with the results after it left out.
    assert run.returncode == 0, run.stderr[-2000:]
    assert "Exception ignored" not in run.stderr, run.stderr[-2000:]
    started, exiting = run.stdout.split("exiting\n")
    assert started.startswith("started\n")
    assert exiting == started[len("started\n"):]
    assert exiting.startswith("'Hello, Ada!\\n'\n") and exiting.count("\n") == 12
