#!/usr/bin/env bash
# usage: pip_install.sh PYTHON SOURCE_DIR LIBRARY_DIR   (under umockdev-run)
# Installs bindings/python with pip into a fresh virtual environment,
# offline (no index, the build tools from the system: Debian's
# python3-setuptools and python3-wheel), from a copy of the sources so that
# the tree stays clean; then, from elsewhere, imports the installed module,
# which finds the library by its SONAME through the loader (LIBRARY_DIR on
# LD_LIBRARY_PATH, as /usr/lib is for an installed library), and lists the
# sample bus. The package's version must be the library's.
set -euo pipefail
PYTHON=$1 SRC=$2 LIBDIR=$3
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL - $*" >&2; exit 1; }

mkdir -p "$WORK/src/bindings"
cp "$SRC/CMakeLists.txt" "$WORK/src/"
cp -r "$SRC/bindings/python" "$WORK/src/bindings/"
rm -rf "$WORK/src/bindings/python/__pycache__"
want=$(sed -n 's/^project(kelvarin-usbip VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")

"$PYTHON" -m venv --system-site-packages "$WORK/venv" || fail "python3 -m venv (python3-venv)"
"$WORK/venv/bin/python" -m pip install --no-index --no-build-isolation --no-cache-dir \
  --disable-pip-version-check -q "$WORK/src/bindings/python" >"$WORK/pip.log" 2>&1 \
  || { cat "$WORK/pip.log" >&2; fail "pip install"; }
echo "ok - pip installed the package into a virtual environment"

cd "$WORK"
unset KELVARIN_USBIP_LIB PYTHONPATH
LD_LIBRARY_PATH=$LIBDIR${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$WORK/venv/bin/python" - "$WORK/venv" "$want" <<'PY' || fail "the installed module"
import importlib.metadata
import os
import sys

import kelvarin_usbip

venv, want = sys.argv[1], sys.argv[2]
assert os.path.realpath(kelvarin_usbip.__file__).startswith(os.path.realpath(venv)), kelvarin_usbip.__file__
print("ok - the module comes from the environment:", kelvarin_usbip.__file__)
assert kelvarin_usbip.__version__ == want == importlib.metadata.version("kelvarin-usbip"), \
    (kelvarin_usbip.__version__, want)
print("ok - its version is the library's:", want)
with kelvarin_usbip.load() as usb:
    assert usb.path == "libkelvarin-usbip.so.1", usb.path
    busids = sorted(d["busid"] for d in usb.list_local())
    assert busids == ["1-1", "1-1.1", "1-1.1.3", "1-1.2", "1-1.4", "1-3", "usb1"], busids
    assert usb.protocol_version() == 0x0111
print("ok - it loads libkelvarin-usbip.so.1 and lists the sample bus:", " ".join(busids))
PY
echo "all checks passed"
