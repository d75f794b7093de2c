"""Helpers shared by the Python tests."""

import collections.abc
import gc
import os
import subprocess
import sys

import pytest

import vorpel


def error_of(call, kind=vorpel.TyxError):
    """The exception of type `kind` that `call()` raises."""
    with pytest.raises(kind) as info:
        call()
    return info.value


class PathLike:
    """An os.PathLike whose __fspath__ gives `value`, or raises it when it is an exception."""

    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class Table(collections.abc.Mapping):
    """A mapping of the items given that is not a dict, read through the Mapping protocol."""

    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class Row(collections.abc.Sequence):
    """A sequence of the items given that is neither a list nor a tuple, read by index."""

    def __init__(self, items):
        self._items = list(items)

    def __getitem__(self, index):
        return self._items[index]

    def __len__(self):
        return len(self._items)


UNDER_SANITIZER = bool(os.environ.get("VORPEL_UNDER_SANITIZER"))

# Sanitizers make every frame several times larger, and the binding's own frames, run on the
# calling thread, up to 16 times.
SCALE = 16 if UNDER_SANITIZER else 1


def nested(depth, wrap, leaf="leaf"):
    """`leaf` inside `depth` containers, each made by `wrap` of the one inside it."""
    value = leaf
    for _ in range(depth):
        value = wrap(value)
    return value


# CPython 3.12 lets a thread nest only 1500 calls between C and Python, two for each level of a
# recursion through map, which then ends some 500 KiB down the stack. A level through list.sort
# takes three of those calls and several KiB, its merge state, so descend goes down by list.sort
# and then by map for what is left: SORT_STEP levels at a time by list.sort, which takes more
# stack than SORT_STEP - 1 levels of map, so that more levels always take more stack.
SORT_STEP = 6


def descend(levels, function, *args):
    """What `function(*args)` returns when called `levels` levels down a recursion through C,
    which goes deeper in the native stack the more levels it is given."""
    if levels >= SORT_STEP:
        found = []
        [levels - SORT_STEP].sort(key=lambda rest: found.append(descend(rest, function, *args)))
        return found[0]
    if levels:
        return list(map(descend, [levels - 1], [function], *([arg] for arg in args)))[0]
    return function(*args)


def child_environment(**variables):
    """The environment of a child interpreter that imports the package under test and this
    module, ahead of the paths this one was given (where pytest, which this module imports, may
    be), with `variables` set."""
    package_root = os.path.dirname(os.path.dirname(vorpel.__file__))
    tests = os.path.dirname(os.path.abspath(__file__))
    inherited = [path for path in os.environ.get("PYTHONPATH", "").split(os.pathsep) if path]
    return {**os.environ, "PYTHONPATH": os.pathsep.join([package_root, tests, *inherited]),
            **variables}


def run_program(command, *, timeout=120, preexec_fn=None, **variables):
    """The finished run of `command`, its output read as text, in child_environment(**variables);
    one still running after `timeout` seconds is killed and fails the test."""
    return subprocess.run(command, capture_output=True, text=True,
                          env=child_environment(**variables), timeout=timeout,
                          preexec_fn=preexec_fn)


def run_python(script, *args, **options):
    """The finished run of a child interpreter that runs `script` with `args` as sys.argv[1:]; see
    run_program for the options."""
    return run_program([sys.executable, "-c", script, *args], **options)


def start_python(script, *args, **variables):
    """A child interpreter started on `script` with `args`, as run_python runs one, for children
    that run at once: its output is read as text with communicate()."""
    return subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=child_environment(**variables))


class FreshRow(collections.abc.Sequence):
    """A sequence whose every read of an item, by index or by iterating, makes it anew: the item
    at i is what makers[i]() returns, and only the reader holds it."""

    def __init__(self, *makers):
        self.makers = makers

    def __getitem__(self, index):
        return self.makers[index]()

    def __len__(self):
        return len(self.makers)

    def __iter__(self):
        return (make() for make in self.makers)


class FreshSet(set):
    """An empty set whose every iteration gives what each of `makers` returns, made anew, which
    only the reader holds. Its methods read no globals, so that it also serves a call made while
    the interpreter finalizes, which may have cleared this module's."""

    def __init__(self, *makers):
        # set.__new__ made it empty, and set.__init__ would read the makers as its items.
        self.makers = makers

    def __iter__(self):
        return (make() for make in self.makers)


class Chain(collections.abc.Mapping):
    """A mapping whose items are read by compiling a template with the next link, `padding`
    lists deep: each level of the chain calls the package again, from deeper in the stack, and
    only a check of the stack ends it."""

    def __init__(self, padding=0):
        self.padding = padding

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(["a"])

    def __len__(self):
        return 1

    def items(self):
        link = nested(self.padding, lambda value: [value], Chain(self.padding))
        vorpel.compile("{{ a }}", vars={"a": link})
        return [("a", "leaf")]


def outcome(call):
    """How a call that may run out of stack ended, as a line: its output, or RecursionError,
    raised by the call or by a call made while its vars were read, which then fails it."""
    try:
        return "result " + repr(call().output)
    except RecursionError:
        return "RecursionError"
    except vorpel.TyxError as error:
        return "TyxError from RecursionError" if "RecursionError: " in str(error) else "TyxError"


class Map(Table):
    """A mapping of the keyword arguments given that is not a dict."""

    def __init__(self, **items):
        super().__init__(items)


BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def decode_mappings(mappings):
    """(generated line, generated column, source, source line, source column) per segment of a
    Source Map v3 `mappings` string, all zero-based."""
    segments = []
    fields = [0, 0, 0, 0]
    for line, groups in enumerate(mappings.split(";")):
        fields[0] = 0
        for group in filter(None, groups.split(",")):
            values, value, shift = [], 0, 0
            for char in group:
                digit = BASE64.index(char)
                value |= (digit & 31) << shift
                shift += 5
                if not digit & 32:
                    values.append(-(value >> 1) if value & 1 else value >> 1)
                    value, shift = 0, 0
            assert len(values) == 4, group
            fields = [f + v for f, v in zip(fields, values)]
            segments.append((line, *fields))
    return segments


def original_position(mappings, line, column):
    """(source, source line, source column) that a consumer gives for a generated position, as
    Mozilla's `originalPositionFor` does: the segment at the greatest column not after it on its
    line, the first such one when several share a position; None when there is none."""
    found = None
    for segment in decode_mappings(mappings):
        if segment[0] == line and segment[1] <= column and (found is None or segment[1] > found[1]):
            found = segment
    return found[2:] if found else None


def assert_one_segment_per_position(mappings):
    positions = [segment[:2] for segment in decode_mappings(mappings)]
    shared = sorted({p for p in positions if positions.count(p) > 1})
    assert not shared, f"segments share the generated positions {shared}: {mappings}"


class Clearing(collections.abc.Sequence):
    """A one-element sequence whose length, when read, empties the given containers."""

    def __init__(self, victims):
        self.victims = victims

    def __len__(self):
        for victim in self.victims:
            victim.clear()
        gc.collect()
        return 1

    def __getitem__(self, index):
        if index >= 1:
            raise IndexError(index)
        return "read"
