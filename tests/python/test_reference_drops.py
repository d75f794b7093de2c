"""A reference the extension gives up is dropped where it lets go of it, as Python drops its own:
a finalizer runs there, before the extension reads on and never inside a later or a nested call,
and what a call keeps while it reads a value does not grow with what it has read."""

import collections.abc
import json

import pytest

import vorpel
from support import FreshRow, FreshSet, run_python

EVENTS = []


class Tracked(str):
    """A text that notes when it is freed."""

    def __del__(self):
        EVENTS.append(f"freed {self}")


class Noting(collections.abc.Mapping):
    """A mapping that notes when it is read."""

    def __getitem__(self, key):
        return "v"

    def __iter__(self):
        return iter(["k"])

    def __len__(self):
        return 1

    def items(self):
        EVENTS.append("read next")
        return [("k", "v")]


def first():
    return Tracked("first")


class FreshMapping(collections.abc.Mapping):
    """A mapping whose items are a new Tracked and a Noting, in a list that it alone holds."""

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def items(self):
        return [("a", Tracked("first"))]


# Each FreshRow and FreshSet gives a new Tracked, then a Noting.
@pytest.mark.parametrize("value, expected", [
    (FreshRow(first, Noting), ["freed first", "read next"]),
    (FreshSet(first, Noting), ["freed first", "read next"]),
    ({"a": [FreshRow(first, Noting)], "b": Noting()},
     ["freed first", "read next", "read next"]),
    ([FreshMapping(), Noting()], ["freed first", "read next"]),
], ids=["sequence", "set subclass", "nested in a dict", "mapping's items"])
@pytest.mark.parametrize("call", [
    lambda value: vorpel.compile("{{ v }}", vars={"v": value}),
    lambda value: vorpel.CompileResult({"kind": "markdown", "output": "", "warnings": [],
                                        "dependencies": [], "x": value}),
], ids=["compile vars", "result state"])
def test_a_finalizer_runs_before_the_next_value_is_read(value, expected, call):
    EVENTS.clear()
    try:
        call(value)
    except vorpel.TyxError:
        pass
    assert EVENTS == expected


def test_a_nested_call_drops_nothing_of_the_outer_one():
    class Nesting(Noting):
        def items(self):
            EVENTS.append("nested call")
            vorpel.compile("x")
            EVENTS.append("nested call returned")
            return [("k", "v")]

    EVENTS.clear()
    vorpel.compile("{{ v }}", vars={"v": FreshRow(first, Nesting)})
    assert EVENTS == ["freed first", "nested call", "nested call returned"]


def run_child(script, timeout=120):
    child = run_python(script, timeout=timeout)
    assert (child.returncode, child.stderr[-2000:]) == (0, "")
    return child.stdout


# A finalizer that takes a lock which the code of a nested call holds: run inside that call, it
# would wait for itself.
DEADLOCK = r'''
import collections.abc, threading, vorpel
from support import FreshRow
lock = threading.Lock()
class Guarded(str):
    def __del__(self):
        with lock: pass
class Inner(collections.abc.Mapping):
    def __getitem__(self, key): return "v"
    def __iter__(self): return iter(["k"])
    def __len__(self): return 1
    def items(self):
        with lock:
            vorpel.compile("x")
        return [("k", "v")]
print(vorpel.compile("done", vars={"v": FreshRow(lambda: Guarded("a"), Inner)}).output)
'''


def test_a_finalizer_never_runs_inside_user_code_that_holds_its_lock():
    assert run_child(DEADLOCK, timeout=60).strip() == "done"


# The most Python objects alive at once, in MiB, while the call reads what is built before it.
PEAK = r'''
import collections.abc, json, tracemalloc, vorpel

class Lazy(collections.abc.Sequence):
    """2,000 items, each a new text of 256 KiB."""
    def __len__(self): return 2000
    def __getitem__(self, index):
        if index >= 2000: raise IndexError(index)
        return "x" * (256 << 10)

class Empty(collections.abc.Mapping):
    def __getitem__(self, key): raise KeyError(key)
    def __iter__(self): return iter(())
    def __len__(self): return 0

CASES = {
    "fresh texts": lambda: vorpel.CompileResult(
        {"kind": "markdown", "output": "", "warnings": [], "dependencies": [], "x": Lazy()}),
    "empty mappings": lambda: vorpel.check("{{ v }}", vars={"v": VALUE}),
}
VALUE = [Empty()] * 1_000_000
peaks = {}
for name, call in CASES.items():
    tracemalloc.start()
    try:
        call()
    except vorpel.TyxError:
        pass
    peaks[name] = tracemalloc.get_traced_memory()[1] / (1 << 20)
    tracemalloc.stop()
print(json.dumps(peaks))
'''


def test_what_a_call_keeps_while_it_reads_does_not_grow_with_what_it_read():
    peaks = json.loads(run_child(PEAK))
    assert peaks["fresh texts"] < 4, peaks
    assert peaks["empty mappings"] < 4, peaks


# A call made while the interpreter finalizes, from a module global's finalizer: it holds the lock
# as any call does, so what it lets go of is dropped there too, not kept to the call's end. The
# names it needs are bound as defaults, since the module's globals are being cleared.
FINALIZING = r'''
import os, vorpel
from support import FreshSet
class Noisy(str):
    def __del__(self, write=os.write):
        write(1, b"del\n")
def noisy(write=os.write, Noisy=Noisy):
    write(1, b"read\n")
    return Noisy("x")
class Keeper:
    def __del__(self, vorpel=vorpel, FreshSet=FreshSet, noisy=noisy, write=os.write):
        vorpel.compile("{{ a }}", vars={"a": FreshSet(noisy, noisy, noisy)})
        write(1, b"done\n")
keeper = Keeper()
'''


def test_a_call_made_while_the_interpreter_finalizes_drops_where_it_lets_go():
    assert run_child(FINALIZING).split() == ["read", "del"] * 3 + ["done"]
