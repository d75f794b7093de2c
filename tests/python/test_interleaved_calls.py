"""Calls of one thread that finish out of order, as greenlets make them: a callback or a finalizer
run inside one call switches to a greenlet that starts another call, which switches back before
it returns, so the call that began first returns first. Each call still gives its own result and
drops what it lets go of, and what a call's unwound frames left is dropped when that call
returns, whichever of the calls returns first."""

import sys

import pytest

from support import UNDER_SANITIZER, run_python


def greenlet_imports():
    """Whether a child interpreter like the tests' can import greenlet: one found on the path
    may have been built for another version of Python."""
    return run_python("import greenlet", timeout=60).returncode == 0


pytestmark = [
    pytest.mark.skipif(UNDER_SANITIZER,
                       reason="AddressSanitizer cannot follow greenlet's copies of the stack"),
    pytest.mark.skipif(not UNDER_SANITIZER and not greenlet_imports(),
                       reason="greenlet cannot be imported by this interpreter"),
]

# What both children share: values read through the Sequence protocol whose elements are made at
# each read, so that the call's frames hold the only reference to them.
PRELUDE = r'''
import collections.abc
import gc
import resource
import sys

import greenlet
import vorpel

main = greenlet.getcurrent()


class Made(collections.abc.Sequence):
    """A sequence whose element at each index is made anew by a function at each read."""

    def __init__(self, *makers):
        self.makers = makers

    def __len__(self):
        return len(self.makers)

    def __getitem__(self, index):
        if index >= len(self.makers):
            raise IndexError(index)
        return self.makers[index]()


def paused(name, target, make):
    """A maker that switches to `target` before it makes its element, and goes on when it is
    switched back to."""
    def read():
        print(name, "pauses", flush=True)
        target.switch()
        return make()
    return read
'''

# Reading A's second element switches to a greenlet that starts B, and reading B's second element
# switches back, so A returns first and B after it. Each text is freed as soon as its call has
# read it, before the call reads on or switches away.
WITHOUT_UNWINDING = PRELUDE + r'''
class Tracked(str):
    def __del__(self):
        print("freed", self, flush=True)


def call(name, value):
    print(name, "returns", repr(vorpel.compile("{{ v }}", vars={"v": value}).output), flush=True)


b = greenlet.greenlet(lambda: call("B", Made(lambda: Tracked("b0"),
                                             paused("B", main, lambda: Tracked("b1")))))
call("A", Made(lambda: Tracked("a0"), paused("A", b, lambda: Tracked("a1"))))
b.switch()
'''

# A's value nests two made sequences in a third, the innermost holding a text too large for the
# binding to copy under the address-space limit set here: the MemoryError unwinds A's frames,
# which leave both made sequences to A's return. The first of them freed there starts B, whose
# value pauses in a greenlet switch back, so A returns while B is still reading; B then goes on
# and is unwound by MemoryError as well, leaving its own made sequence to its return. A call
# reports which of the sequences made while reading its value are still alive when it has
# returned: none, since it dropped what its frames left whatever else was in progress. A later
# call unwound the same way drops its own as well, and after several rounds and a collection no
# sequence made by any call is left.
WITH_UNWINDING = PRELUDE + r'''
ROUNDS = int(sys.argv[1])
# Made before the limit is set, which leaves the binding far too little room to copy it and
# Python and greenlet enough for all else.
LARGE = "x" * (64 << 20)
HEADROOM = 16 << 20
# The sequences made while reading a call's value, by name, until they are freed.
alive = set()
# The greenlet that the next finalizer of a sequence A made starts.
to_start = []


class Noted(Made):
    def __init__(self, name, *makers):
        super().__init__(*makers)
        self.name = name
        alive.add(name)

    def __del__(self):
        alive.discard(self.name)
        if to_start:
            to_start.pop().switch()


def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024


def call(name, value):
    try:
        vorpel.compile("{{ v }}", vars={"v": value})
        outcome = "returns"
    except MemoryError:
        outcome = "MemoryError"
    print(name, outcome + ", alive", sorted(n for n in alive if n.startswith(name + " ")),
          flush=True)


def call_b(name):
    print(name, "enters", flush=True)
    call(name, Made(paused(name, main, lambda: Noted(name + " leaf", lambda: LARGE))))


SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + HEADROOM, HARD))
for number in range(1, ROUNDS + 1):
    a, b = f"A{number}", f"B{number}"
    started_b = greenlet.greenlet(lambda b=b: call_b(b))
    to_start.append(started_b)
    call(a, Made(lambda: Noted(a + " mid", lambda: Noted(a + " leaf", lambda: LARGE))))
    started_b.switch()
call("C", Made(lambda: Noted("C mid", lambda: LARGE)))
resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
gc.collect()
print("never freed", sorted(alive), flush=True)
'''


# Where what a call's frames left outlives it, each round of the child's keeps one more of B's
# sequences.
ROUNDS = 3


def rounds_with_unwinding():
    for number in range(1, ROUNDS + 1):
        yield from [f"B{number} enters", f"B{number} pauses", f"A{number} MemoryError, alive []",
                    f"B{number} MemoryError, alive []"]
    yield from ["C MemoryError, alive []", "never freed []"]


@pytest.mark.parametrize("script, expected", [
    (WITHOUT_UNWINDING, ["freed a0", "A pauses", "freed b0", "B pauses", "freed a1",
                         "A returns 'a0, a1\\n'", "freed b1", "B returns 'b0, b1\\n'"]),
    pytest.param(WITH_UNWINDING, list(rounds_with_unwinding()), marks=pytest.mark.skipif(
        not sys.platform.startswith("linux"), reason="reads and limits the address space")),
], ids=["without unwinding", "unwound by MemoryError"])
def test_calls_that_finish_out_of_order_each_drop_what_they_let_go(script, expected):
    child = run_python(script, str(ROUNDS))
    assert (child.returncode, child.stderr[-2000:]) == (0, "")
    assert child.stdout.splitlines() == expected
