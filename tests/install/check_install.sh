#!/usr/bin/env bash
# usage: check_install.sh BUILD_DIR SOURCE_DIR CC [CONSUMER_FLAGS]
# Installs BUILD_DIR into a fresh prefix, checks what landed there, and builds
# examples/list_local.c against that prefix through pkg-config and through
# find_package(kelvarin-usbip); both programs must run.
set -euo pipefail
BUILD=$1 SRC=$2 CC=$3 FLAGS=${4:-}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
PREFIX=$WORK/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }
# True when PROGRAM loads the library from the installed tree.
uses_installed() {
  local loaded
  loaded=$(ldd "$1" | awk '$1 == "libkelvarin-usbip.so.1" { print $3 }')
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$LIB")" ]
}

cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" || { cat "$WORK/install.log"; fail "cmake --install"; }

# What a host needs, in the usual places.
LIB=$(find "$PREFIX" -name 'libkelvarin-usbip.so.*.*.*' -type f | head -n1)
[ -n "$LIB" ] || fail "no versioned library installed"
LIBDIR=$(dirname "$LIB")
[ -L "$LIBDIR/libkelvarin-usbip.so.1" ] || fail "no SONAME link libkelvarin-usbip.so.1"
[ -L "$LIBDIR/libkelvarin-usbip.so" ] || fail "no development link libkelvarin-usbip.so"
readelf -d "$LIB" | grep 'SONAME.*\[libkelvarin-usbip\.so\.1\]' >/dev/null || fail "SONAME is not libkelvarin-usbip.so.1"
cmp -s "$PREFIX/include/kelvarin-usbip/usbip.h" "$SRC/include/usbip.h" || fail "header not installed"
[ -x "$PREFIX/bin/kelvarin" ] || fail "kelvarin not installed"
# The installed command finds the installed library by itself.
"$PREFIX/bin/kelvarin" --version | grep '^kelvarin ' >/dev/null || fail "installed kelvarin does not run"
uses_installed "$PREFIX/bin/kelvarin" || fail "installed kelvarin does not use the installed library"
PC=$(find "$PREFIX" -name kelvarin-usbip.pc)
[ -n "$PC" ] || fail "no kelvarin-usbip.pc"
[ -n "$(find "$PREFIX" -name kelvarin-usbip-config.cmake)" ] || fail "no CMake package"
# What the command brings: man page, completion, units, configuration,
# schemas.
for f in share/man/man1/kelvarin.1.gz share/bash-completion/completions/kelvarin \
         share/zsh/vendor-completions/_kelvarin lib/systemd/system/kelvarin-serve.service \
         lib/systemd/system/kelvarin-relay.service etc/kelvarin/kelvarin.conf \
         share/doc/kelvarin-usbip/examples/kelvarin.conf share/doc/kelvarin-usbip/schema/device.json \
         share/doc/kelvarin-usbip/schema/code-list.json; do
  [ -f "$PREFIX/$f" ] || [ -f "$(find "$PREFIX" -path "*/$f" | head -n1)" ] || fail "$f not installed"
done

# 1. pkg-config
export PKG_CONFIG_PATH=$(dirname "$PC")
[ "$(pkg-config --modversion kelvarin-usbip)" = "1.0.0" ] || fail "pkg-config version"
PC_LIBDIR=$(pkg-config --variable=libdir kelvarin-usbip)
[ "$(realpath "$PC_LIBDIR")" = "$(realpath "$LIBDIR")" ] || fail "pkg-config libdir $PC_LIBDIR is not $LIBDIR"
# shellcheck disable=SC2086,SC2046
"$CC" $FLAGS -std=c11 -Wall -Wextra -Werror -o "$WORK/list_local_pc" "$SRC/examples/list_local.c" \
  $(pkg-config --cflags --libs kelvarin-usbip) -Wl,-rpath,"$PC_LIBDIR" || fail "build through pkg-config"
"$WORK/list_local_pc" --help | grep 'protocol 0x0111' >/dev/null || fail "pkg-config build does not run"
uses_installed "$WORK/list_local_pc" || fail "pkg-config build does not use the installed library"

# 2. find_package(kelvarin-usbip)
cmake -S "$SRC/tests/install/consumer" -B "$WORK/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="$FLAGS" \
  -DEXAMPLE_SOURCE="$SRC/examples/list_local.c" >"$WORK/consumer.log" 2>&1 \
  || { cat "$WORK/consumer.log"; fail "configure with find_package"; }
cmake --build "$WORK/consumer" >>"$WORK/consumer.log" 2>&1 || { cat "$WORK/consumer.log"; fail "build with find_package"; }
"$WORK/consumer/list_local" --help | grep 'protocol 0x0111' >/dev/null || fail "CMake build does not run"
uses_installed "$WORK/consumer/list_local" || fail "CMake build does not use the installed library"

echo "installed tree works through pkg-config and find_package"
