#!/usr/bin/env bash
# Sets up the machine, runs each fuzzer briefly, builds the sanitizer and the release trees and
# runs every test in both, installs the package with pip to check it and its wheel, runs the
# Python tests under every CPython 3.12 or later it finds, and runs them once more with the
# extension switching stacks as architectures without the assembly switch do.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

# A short run of each fuzzer; longer runs are for the machine of whoever changes the code.
"$root/scripts/build.sh" "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORPEL_FUZZ=ON \
    -DVORPEL_SANITIZE=ON -DVORPEL_PYTHON=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# Each starts from its seeds, when it has any, in a scratch corpus that keeps them unchanged.
for fuzzer in "$root"/build-fuzz/fuzz/*_fuzz; do
    name=$(basename "$fuzzer")
    echo "fuzzing $name for 15 s"
    scratch=$(mktemp -d)
    seeds=()
    if [[ -d "$root/fuzz/corpus/${name%_fuzz}" ]]; then seeds=("$root/fuzz/corpus/${name%_fuzz}"); fi
    "$fuzzer" -max_total_time=15 -print_final_stats=0 -dict="$root/fuzz/tyx.dict" "$scratch" \
        "${seeds[@]}" 2>&1 | tail -n 1
    rm -rf "$scratch"
done

"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DVORPEL_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
(cd "$root/build-asan" && ctest --output-on-failure -j "$(nproc)")

"$root/scripts/test-package.sh"

"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)")

# ctest ran the Python tests under the system's Python; the extension is built for the stable ABI,
# so they run once more under every CPython 3.12 or later on PATH or installed by pyenv, each
# once, with the system's pytest, whose assertion rewriting uses ast names deprecated there.
pytest_path=$(/usr/bin/python3 -c \
    'import os, pytest; print(os.path.dirname(os.path.dirname(pytest.__file__)))')
mapfile -t candidates < <(compgen -c python3. | grep -E '^python3\.[0-9]+$' | sort -u)
for pyenv_root in "${PYENV_ROOT:-}" "$HOME/.pyenv"; do
    if [[ -n $pyenv_root ]]; then candidates+=("$pyenv_root"/versions/*/bin/python3); fi
done
declare -A tested=()
for candidate in "${candidates[@]}"; do
    # The version and the real path of the interpreter itself, past any pyenv shim; nothing for
    # one that is not CPython 3.12 or later, and a name that runs nothing is passed over.
    found=$("$candidate" -c 'import os, platform, sys
if sys.implementation.name == "cpython" and sys.version_info >= (3, 12):
    print(platform.python_version(), os.path.realpath(sys.executable))' 2>/dev/null) || continue
    if [[ -z $found ]]; then continue; fi
    read -r version interpreter <<<"$found"
    if [[ -n ${tested[$interpreter]:-} ]]; then continue; fi
    tested[$interpreter]=1
    echo "python tests under $interpreter ($version)"
    PYTHONPATH="$root/build/python:$pytest_path" PYTHONDONTWRITEBYTECODE=1 "$interpreter" -m pytest \
        -q -p no:cacheprovider -W "ignore::DeprecationWarning:_pytest.assertion.rewrite" \
        "$root/tests/python"
done

"$root/scripts/build.sh" "$root/build-portable" -DCMAKE_BUILD_TYPE=Release \
    -DVORPEL_PORTABLE_STACK_SWITCH=ON -DVORPEL_TESTS=OFF -DVORPEL_BENCH=OFF --target _vorpel
PYTHONPATH="$root/build-portable/python" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/python"
