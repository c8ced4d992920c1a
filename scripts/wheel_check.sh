#!/usr/bin/env bash
# Builds the wheel (`pip wheel .`), installs it into a fresh virtual environment of its
# own and runs the tests of what an installation gives against it: the module's face, the
# stubs and mypy, parity on the real vocabularies, Dask workers importing it, the `vellum`
# command and the datasets example. The rest of the suite runs on the same code in
# test.sh. Leaves the wheel in build/wheel-check/dist.
#
# The wheel is packed from the module's own build directory, which setup.sh has built
# from a clean tree on every fresh clone, so the engine is not compiled once more here.
#
#   scripts/wheel_check.sh [pytest arguments]     (default: the tests named above)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="${VELLUM_WHEEL_CHECK_DIR:-$ROOT/build/wheel-check}"

# The interpreter, its build tools and the module's build directory; setup.sh makes them
# on a fresh machine.
if [ -z "${VENV_PYTHON:-}" ]; then
    source "$ROOT/scripts/setup.sh"
fi

rm -rf "$WORK"
mkdir -p "$WORK"
echo "wheel_check: building the wheel with $VENV_PYTHON"
CMAKE_BUILD_PARALLEL_LEVEL=2 "$VENV_PYTHON" -m pip wheel -q --disable-pip-version-check --no-deps \
    --no-build-isolation --config-settings=build-dir="$ROOT/build/wheel" -w "$WORK/dist" "$ROOT"
wheel="$(ls "$WORK"/dist/vellum_core-*.whl)"
echo "wheel_check: built $(basename "$wheel"), holding:"
"$VENV_PYTHON" -m zipfile -l "$wheel"

"$VENV_PYTHON" -m venv "$WORK/venv"
venv_python="$WORK/venv/bin/python"
"$venv_python" -m pip install -q --disable-pip-version-check "$wheel" -r "$ROOT/requirements-test.txt"

# The installed module, its stub beside it and the stub package for mypy.
site="$("$venv_python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
"$venv_python" - "$site" <<'EOF'
import pathlib, sys
import vellum_core
site = pathlib.Path(sys.argv[1])
module = pathlib.Path(vellum_core.__file__)
assert module.parent == site, f"vellum_core imported from {module}, not from {site}"
for stub in ("vellum_core.pyi", "vellum_core-stubs/__init__.pyi"):
    assert (site / stub).is_file(), f"{stub} is not installed"
print(f"wheel_check: vellum_core installed at {module}")
EOF

cd "$ROOT"
source "$ROOT/scripts/lib.sh"
if [ "$#" -eq 0 ]; then
    set -- "${INSTALLED_TESTS[@]}"
fi
status=0
# A file's tests stay on one worker, so that the Dask tests start one cluster between them.
env -u PYTHONPATH "$venv_python" -m pytest -q -p no:cacheprovider -n "$(nproc)" --dist loadfile "$@" || status=$?
if [ "$status" -eq 5 ]; then
    echo "wheel_check: no test ran" >&2
    exit 1
fi
exit "$status"
