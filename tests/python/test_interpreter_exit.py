"""A daemon thread may be inside any call when the interpreter exits, and the process still exits
with the status the program asked for. CPython 3.11 to 3.13 end such a thread when it takes the
interpreter lock again, by unwinding its stack through the extension's frames: after the core's
work, in Python code that reading an argument runs, or in a finalizer that releases the lock, run
as the call drops an object that Python code handed it. Each run is a fresh interpreter."""

import pytest

from support import start_python

# Run in the child with the name of a call: four daemon threads make it over and over while the
# main thread exits with status 7.
CHILD = r'''
import sys, threading, time, vorpel
from support import Table

SOURCE = "@define f(x):\n{{ x }}\n@end\n" + "{{ f(1) }}\n" * 20000
MODULES = {"main.tyx": '@import "./lib.tyx"\n' + SOURCE, "lib.tyx": SOURCE}
VALUES = Table({f"k{i}": Table({"a": [i, str(i)]}) for i in range(2000)})
RESULT = vorpel.compile(SOURCE, source_map=True)
LINTED = vorpel.lint(SOURCE)
CALLS = {
    "compile": lambda: vorpel.compile(SOURCE, source_map=True),
    "compile_virtual": lambda: vorpel.compile_virtual(MODULES, "main.tyx"),
    "check": lambda: vorpel.check(SOURCE),
    "lint": lambda: vorpel.lint(SOURCE),
    "scan_imports": lambda: vorpel.scan_imports(SOURCE * 4),
    "compile reading a Mapping": lambda: vorpel.compile("{{ v.k1.a }}", vars={"v": VALUES}),
    "to_json": RESULT.to_json,
    "lint result to_dict": LINTED.to_dict,
}
call = CALLS[sys.argv[1]]


def loop():
    while True:
        call()


for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
sys.exit(7)
'''

CALLS = ["compile", "compile_virtual", "check", "lint", "scan_imports",
         "compile reading a Mapping", "to_json", "lint result to_dict"]
RUNS = 4


def exits(script, *args):
    """(exit status, end of stderr) of each of RUNS children that run `script` at once."""
    children = [start_python(script, *args) for _ in range(RUNS)]
    ends = []
    for child in children:
        _, stderr = child.communicate(timeout=120)
        ends.append((child.returncode, stderr[-2000:]))
    return ends


@pytest.mark.parametrize("call", CALLS)
def test_daemon_threads_inside_a_call_let_the_interpreter_exit(call):
    assert exits(CHILD, call) == [(7, "")] * RUNS


# Run in the child with a call of DROPS: four daemon threads make it over and over, ignoring the
# exceptions it raises, while the main thread exits with status 7. Every Slow, which the call
# drops as the last one to hold it, sleeps as it is freed and so releases the interpreter lock.
DROPPING = r'''
import collections.abc, functools, sys, threading, time, vorpel
from support import FreshRow, FreshSet


class Slow(str):
    def __del__(self, sleep=time.sleep):
        sleep(0.002)


class Fresh(collections.abc.Mapping):
    """A mapping whose every read of a member makes it anew, texts as Slow."""

    def __init__(self, **members):
        self.members = members

    def __getitem__(self, key):
        member = self.members[key]
        return Slow(member) if isinstance(member, str) else member

    def __iter__(self):
        return iter(self.members)

    def __len__(self):
        return len(self.members)


def slow(*texts):
    """For each text, what makes a new Slow of it: the makers a FreshRow or a FreshSet takes."""
    return [functools.partial(Slow, text) for text in texts]


class Unfinished:
    """An iterable whose every iterator holds a Slow and first gives an object that no call
    takes, so that the call drops it unfinished."""

    def __iter__(self):
        held = Slow("held")
        yield object()
        yield held


class UnfinishedSet(Unfinished, set):
    """A set iterated as Unfinished is."""


class Removing(collections.abc.Mapping):
    """An empty mapping whose reading removes a member of the dict that holds it."""

    def __init__(self, outer, key):
        self.outer, self.key = outer, key

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        del self.outer[self.key]
        return iter(())

    def __len__(self):
        return 0


def removing():
    """A dict whose member "removed", a Slow, goes as the member before it is read, and whose
    last member cannot be read."""
    outer = {}
    outer["reader"] = Removing(outer, "removed")
    outer["removed"] = Slow("x")
    outer["refused"] = object()
    return outer


class RaisingWithLocal(collections.abc.Mapping):
    """A mapping that raises ValueError when read, a Slow among the locals of the frame."""

    def __getitem__(self, key):
        held = Slow(key)
        raise ValueError(key)

    def __iter__(self):
        return iter(["a"])

    def __len__(self):
        return 1


class Described(ValueError):
    """An error whose text is a new Slow."""

    def __str__(self):
        return Slow("described")


class RaisingDescribed(RaisingWithLocal):
    """A mapping that raises a Described when read."""

    def __getitem__(self, key):
        raise Described()


class Noted(Exception):
    """An error whose add_note gives a new Slow."""

    def add_note(self, note):
        return Slow(note)


class Path:
    """An os.PathLike that gives a new Slow, or raises a new Noted for None."""

    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        if self.text is None:
            raise Noted()
        return Slow(self.text)


class NumpyModule(type):
    """A metaclass whose classes are in the module "numpy", its name made anew as a Slow."""

    def __getattribute__(cls, name):
        if name == "__module__":
            return Slow("numpy")
        return super().__getattribute__(name)


class bool_(metaclass=NumpyModule):
    """A stand-in for numpy.bool_ that is True."""

    def __bool__(self):
        return True


call = eval("lambda: " + sys.argv[1])


def loop():
    while True:
        try:
            call()
        except Exception:
            pass


for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
sys.exit(7)
'''

# The source of each call, by the parameter or class that takes the Slow and what it is there.
DROPS = {
    "vars: a Mapping's values": 'vorpel.compile("{{ a }}", vars=Fresh(a="x"))',
    "vars: a Sequence's items":
        'vorpel.compile("{{ a }}", vars={"a": FreshRow(*slow("x", "y"))})',
    "vars: a set subclass's items":
        'vorpel.compile("{{ a }}", vars={"a": FreshSet(*slow("a", "b"))})',
    "vars: a set subclass's unfinished iterator":
        'vorpel.compile("{{ a }}", vars={"a": UnfinishedSet()})',
    "vars: a dict's member removed as it is read": 'vorpel.compile("x", vars=removing())',
    "rules: the severities": 'vorpel.lint("x", rules=Fresh(**{"empty-block": "warn"}))',
    "modules: the texts": 'vorpel.compile_virtual(Fresh(**{"main.tyx": "x"}), "main.tyx")',
    "base_path: what __fspath__ gives": 'vorpel.check("x", base_path=Path("/"))',
    "path: what __fspath__ gives": 'vorpel.compile_file(Path("/no/such/file.tyx"))',
    "an exception described: its frame's locals": 'vorpel.compile("x", vars=RaisingWithLocal())',
    "an exception described: its text": 'vorpel.compile("x", vars=RaisingDescribed())',
    "an exception noted: what add_note gives": 'vorpel.lint("x", base_path=Path(None))',
    "a numpy boolean: its type's module": 'vorpel.compile("x", source_map=bool_())',
    "CheckResult: the warnings": 'vorpel.CheckResult(FreshRow(*slow("w", "v")))',
    "LintFileReport: a refused item": 'vorpel.LintFileReport("f", FreshRow(*slow("x")))',
    "LintFileReport: the unfinished iterator": 'vorpel.LintFileReport("f", Unfinished())',
    "CompileResult: the state": 'vorpel.CompileResult(Fresh(kind="markdown", output="x"))',
    "LintResult: the state": 'vorpel.LintResult(Fresh(lint_warnings=FreshRow(*slow("w"))))',
}


@pytest.mark.parametrize("call", DROPS.values(), ids=DROPS.keys())
def test_daemon_threads_dropping_what_python_code_handed_a_call_let_the_interpreter_exit(call):
    assert exits(DROPPING, call) == [(7, "")] * RUNS


# Run in the child with a way to swap thread states: daemon threads read a mapping over and over,
# and their finalizers report any run on a thread the interpreter is ending, while the main thread
# exits with status 7.
SWAPPING = r'''
import collections.abc, ctypes, os, sys, threading, time, vorpel

api = ctypes.pythonapi
for name in ("PyThreadState_Get", "PyThreadState_Swap", "PyThreadState_New",
             "PyInterpreterState_Get"):
    getattr(api, name).restype = ctypes.c_void_p
api.PyThreadState_Swap.argtypes = api.PyThreadState_New.argtypes = [ctypes.c_void_p]
MAIN = threading.get_ident()
SWAP_IN_READ = sys.argv[1] == "a read swaps in its own state"


class Inner(collections.abc.Mapping):
    def __del__(self, write=os.write, ident=threading.get_ident):
        if ident() != MAIN and sys.is_finalizing():
            write(2, b"finalizer on a thread being ended\n")

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        if SWAP_IN_READ:
            # Each swap lets the lock go and takes it again, where finalization ends the thread.
            for _ in range(100):
                api.PyThreadState_Swap(api.PyThreadState_Get())
        else:
            time.sleep(0.02)
        return iter(())

    def __len__(self):
        return 0


class Outer(collections.abc.Mapping):
    def __getitem__(self, key):
        return Inner()

    def __iter__(self):
        return iter("abcdefgh")

    def __len__(self):
        return 8


def loop():
    while True:
        try:
            vorpel.compile("{{ a }}", vars={"x": Outer()})
        except Exception:
            pass


class Output:
    """Standard output whose flush, which finalization calls once it has freed the states of the
    daemon threads, holds the lock for a while with a state made anew, as often at a freed one's
    address."""

    def write(self, text):
        return len(text)

    def flush(self):
        if sys.is_finalizing():
            made = api.PyThreadState_New(api.PyInterpreterState_Get())
            own = api.PyThreadState_Swap(made)
            ctypes.PyDLL(None).usleep(300000)
            api.PyThreadState_Swap(own)


for _ in range(12):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
if not SWAP_IN_READ:
    sys.stdout = Output()
sys.exit(7)
'''


@pytest.mark.parametrize("swap", ["a read swaps in its own state",
                                  "finalization lends the lock to a state made anew"])
def test_daemon_threads_whose_states_are_swapped_let_the_interpreter_exit(swap):
    assert exits(SWAPPING, swap) == [(7, "")] * RUNS
