"""Building, converting and dropping result objects many times holds on to nothing, and so do
the calls that read Python values, in an interpreter whose exit callbacks ran or that outlived a
sub-interpreter."""

import gc
import importlib.util
import json
import pickle
import sys
import tracemalloc

import pytest

from support import UNDER_SANITIZER, run_python
from vorpel import (CheckResult, CompileResult, LintDiagnostic, LintFileReport, LintResult,
                    Message, Span, TyxError)

# Each round makes about forty constructions and conversions.
ROUNDS = 10_000
WARM_UP = 2_000
# Far below what one leaked C++ allocation per construction or conversion would add.
MAX_RSS_GROWTH = 2 * 1024 * 1024
# Far below what one leaked Python object per round would add.
MAX_TRACED_GROWTH = 32 * 1024


def rss_bytes():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * 4096


STATE = {"dependencies": ["a"], "kind": "messages", "messages": [{"content": "c", "role": "r"}],
         "warnings": ["w"], "sourceMap": {"version": 3, "sources": ["s"]}}
EDITS = '[{"end":2,"new_text":"x","start":1}]'


def one_round():
    span = Span(1, 2, 3, 4)
    span.to_dict(), span.to_json(), span.__reduce__(), repr(span), span.line
    message = Message("user", "hi\n")
    message.to_dict(), message.to_json(), repr(message), message == message
    check = CheckResult(("a", "b"))
    check.warnings, check.to_dict(), check.to_json(), repr(check)
    result = CompileResult(STATE)
    result.messages, result.warnings, result.dependencies, result.source_map, result.kind
    result.output, result.to_dict(), result.to_json(), repr(result), result.__reduce__()
    diagnostic = LintDiagnostic("r", "warn", "m", help="h", fixable=True, span=span,
                                fix_edits_json=EDITS)
    diagnostic.span, diagnostic.fix_edits, diagnostic.to_dict(), diagnostic.__reduce__()
    report = LintFileReport("f", [diagnostic, diagnostic])
    report.diagnostics, report.to_dict(), report.to_json(), report.__reduce__()
    lint = LintResult({"files": [report.to_dict()], "truncated": False, "version": 1,
                       "lint_warnings": ["x"]})
    lint.files, lint.lint_warnings, lint.to_dict(), lint.to_json(), repr(lint)
    try:
        CompileResult({1: 2})
    except TyxError:
        pass
    try:
        Span(-1, 0)
    except OverflowError:
        pass
    try:
        LintFileReport("f", [None])
    except TyxError:
        pass


def run(rounds):
    for _ in range(rounds):
        one_round()


def test_rss_and_reference_counts_stay_flat():
    watched = [None, True, False, Span, Message, CheckResult, CompileResult, LintDiagnostic,
               LintFileReport, LintResult, TyxError, STATE, EDITS]
    run(WARM_UP)
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in watched]
    before = rss_bytes()
    run(ROUNDS)
    gc.collect()
    growth = rss_bytes() - before
    after = [sys.getrefcount(obj) for obj in watched]
    for obj, start, end in zip(watched, counts, after):
        # A handful of references may come and go with the interpreter's own caches.
        assert abs(end - start) < 50, (obj, start, end)
    # The address sanitizer holds freed memory in quarantine, so RSS says nothing there.
    if not UNDER_SANITIZER:
        assert growth < MAX_RSS_GROWTH, growth


def test_pickling_many_times_holds_nothing():
    values = [Span(1, 2), Message("a", "b"), CheckResult(["w"]), CompileResult(STATE),
              LintDiagnostic("r", "s", "m", fix_edits_json=EDITS),
              LintFileReport("f", []), LintResult({"version": 1})]
    data = [pickle.dumps(value) for value in values]
    for _ in range(1000):
        for blob in data:
            pickle.loads(blob)
    gc.collect()
    start = [sys.getrefcount(type(value)) for value in values]
    for _ in range(10_000):
        for blob in data:
            pickle.loads(blob)
    gc.collect()
    end = [sys.getrefcount(type(value)) for value in values]
    assert end == start


def test_no_python_object_outlives_its_round():
    run(WARM_UP)
    gc.collect()
    tracemalloc.start()
    try:
        run(100)
        gc.collect()
        before, _ = tracemalloc.get_traced_memory()
        run(WARM_UP)
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert after - before < MAX_TRACED_GROWTH, after - before


# Run in the child with the way its exit callbacks run. Prints, as JSON, what ROUNDS runs of each
# call of CALLS, after as many to warm up, left behind: the references they added to PAYLOAD,
# which they reach only through their arguments, and the memory blocks they added to those the
# interpreter holds.
EXIT_CALLBACKS_RUN = r'''
import atexit, gc, json, sys

WAY = sys.argv[1]
ROUNDS = 1_000


def measure():
    left = {}
    for name, call in CALLS.items():
        for _ in range(ROUNDS):
            call()
        gc.collect()
        references, blocks = sys.getrefcount(PAYLOAD), sys.getallocatedblocks()
        for _ in range(ROUNDS):
            call()
        gc.collect()
        left[name] = [sys.getrefcount(PAYLOAD) - references, sys.getallocatedblocks() - blocks]
    print(json.dumps(left), flush=True)


def end_a_sub_interpreter():
    """Makes an interpreter that imports the package, where it may, and ends it. The module is
    _interpreters from 3.13 on; each version is asked for an interpreter that shares the main
    one's lock, as one made by Py_NewInterpreter does."""
    try:
        import _interpreters as interpreters
        made = interpreters.create("legacy")
    except ImportError:
        import _xxsubinterpreters as interpreters
        try:
            made = interpreters.create(isolated=False)
        except TypeError:
            made = interpreters.create()
    failure = interpreters.run_string(
        made, "try:\n    import vorpel\nexcept ImportError:\n    pass\n")
    # From 3.13 on, run_string returns a description of what the code raised instead of raising.
    if failure is not None:
        raise RuntimeError(failure.formatted)
    interpreters.destroy(made)


# Registered first, it runs after every exit callback that importing the package registers.
if WAY == "in an exit handler registered before the import":
    atexit.register(measure)

import vorpel
from support import Row, Table


class Text(str):
    pass


PAYLOAD = Text("v" * 1000)
RESULT = vorpel.compile("{{ v }}\n" * 20, vars={"v": 1}, source_map=True)
LINTED = vorpel.lint("{x}\n" * 20)
CALLS = {
    "vars of a dict": lambda: vorpel.compile("{{ v }}", vars={"v": PAYLOAD}),
    "vars of a Mapping": lambda: vorpel.compile("{{ v }}", vars=Table({"v": PAYLOAD})),
    "vars of a Sequence": lambda: vorpel.compile("{{ v }}", vars={"v": Row([PAYLOAD])}),
    "lint with vars and rules": lambda: vorpel.lint(
        "{x}", vars={"x": PAYLOAD}, rules=Table({"legacy-interpolation": "warn"})),
    "result to_json": RESULT.to_json,
    "result to_dict": RESULT.to_dict,
    "lint result to_dict": LINTED.to_dict,
}

if WAY == "after a sub-interpreter ended":
    end_a_sub_interpreter()
    measure()
elif WAY == "after the program ran the exit callbacks":
    atexit._run_exitfuncs()
    measure()
'''

WAYS = ["after a sub-interpreter ended", "after the program ran the exit callbacks",
        "in an exit handler registered before the import"]
# Half a block per call of the child's ROUNDS: the interpreter's own caches may still grow by a
# hundred or so after the warm-up, and an object left behind by each call is a block at least.
MAX_BLOCK_GROWTH = 500


def has_sub_interpreters():
    return any(importlib.util.find_spec(name) for name in ("_interpreters", "_xxsubinterpreters"))


@pytest.mark.parametrize("way", WAYS)
def test_calls_hold_nothing_once_exit_callbacks_ran(way):
    if way == "after a sub-interpreter ended" and not has_sub_interpreters():
        pytest.skip("this Python makes no sub-interpreters")
    run = run_python(EXIT_CALLBACKS_RUN, way)
    assert (run.returncode, run.stderr) == (0, ""), run.stderr[-2000:]
    left = json.loads(run.stdout)
    held = {name: (references, blocks) for name, (references, blocks) in left.items()
            if references != 0 or blocks > MAX_BLOCK_GROWTH}
    assert held == {}
