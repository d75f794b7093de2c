"""Builds the small C programs of tests/embed/ that some tests run the package in: a library
preloaded into an interpreter, or a program that embeds one."""

import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parent.parent / "embed"


def build(source, output, *flags):
    """Compiles tests/embed/`source` into `output` with the C compiler; skips the test when there
    is none."""
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if compiler is None:
        pytest.skip("no C compiler")
    # A sanitizer's runtime preloaded for the tests is not the compiler's.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    run = subprocess.run([compiler, "-Wall", "-o", str(output), str(SOURCES / source), *flags],
                         capture_output=True, text=True, env=environment, timeout=120)
    assert run.returncode == 0, run.stderr
    return output


def embedding_flags():
    """What a program that embeds the interpreter running the tests compiles and links with: its
    headers and its shared library, found again where it is when the program runs."""
    include = sysconfig.get_paths()["include"]
    library_dir = sysconfig.get_config_var("LIBDIR")
    library = sysconfig.get_config_var("LDLIBRARY")
    if not (Path(include) / "Python.h").exists():
        pytest.skip("the interpreter's headers are not installed")
    shared = sysconfig.get_config_var("Py_ENABLE_SHARED")
    if not shared or not (Path(library_dir) / library).exists():
        pytest.skip("the interpreter has no shared library to embed")
    return [f"-I{include}", f"-L{library_dir}", f"-Wl,-rpath,{library_dir}",
            f"-lpython{sysconfig.get_config_var('LDVERSION')}"]


def preloading(library):
    """The LD_PRELOAD that adds `library` after what is preloaded already: a sanitizer's runtime
    must come first."""
    return " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(library)]))
