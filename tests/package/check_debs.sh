#!/usr/bin/env bash
# usage: check_debs.sh DIR VERSION
# Checks the Debian packages that `cpack -G DEB` left in DIR (a tree
# configured with -DCMAKE_INSTALL_PREFIX=/usr, as scripts/build-debs makes
# it): their control fields, Depends (from dpkg-shlibdeps and between the
# three), shlibs and conffiles, each file list, that no file is in two
# packages, and that the packaged command runs from the unpacked files.
set -euo pipefail
DIR=$1 VERSION=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
FAILS=0
ok() { echo "ok - $*"; }
bad() { echo "FAIL - $*" >&2; FAILS=$((FAILS + 1)); }
MAJOR=${VERSION%%.*}
LIB=libkelvarin-usbip$MAJOR
ARCH=$(dpkg --print-architecture)
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

deb() { echo "$DIR/${1}_${VERSION}_${ARCH}.deb"; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
files() { dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort; }

for p in "$LIB" libkelvarin-usbip-dev kelvarin; do
  [ -f "$(deb "$p")" ] || { bad "no $(basename "$(deb "$p")") in $DIR"; continue; }
  [ "$(field "$p" Package)" = "$p" ] && [ "$(field "$p" Version)" = "$VERSION" ] \
    && [ "$(field "$p" Architecture)" = "$ARCH" ] && ok "$p: package, version and architecture" \
    || bad "$p: $(field "$p" Package) $(field "$p" Version) $(field "$p" Architecture)"
  for f in Maintainer Section Priority Description Installed-Size; do
    [ -n "$(field "$p" "$f")" ] || bad "$p has no $f"
  done
  # A synopsis and an extended description.
  [ "$(field "$p" Description | wc -l)" -ge 2 ] || bad "$p: no extended description"
  dpkg-deb -c "$(deb "$p")" | awk '{ print $6 }' | grep -Ev '^\./((usr|etc/kelvarin)/.*|etc/)?$' \
    && bad "$p installs outside /usr and /etc/kelvarin" || ok "$p installs under /usr (and /etc/kelvarin)"
done
[ "$FAILS" -eq 0 ] || exit 1

# Depends: the library's from dpkg-shlibdeps, the others on the same build
# of the library.
while read -r p want; do
  depends=$(field "$p" Depends)
  for w in $want; do
    tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -xF "$w" >/dev/null && ok "$p depends on $w" || bad "$p: Depends '$depends' lacks $w"
  done
done <<TABLE
$LIB libc6 libusb-1.0-0 libmbedtls14 libmbedx509-1 libmbedcrypto7 libstdc++6
libkelvarin-usbip-dev $LIB
kelvarin $LIB libc6 libstdc++6 procps
TABLE
for p in libkelvarin-usbip-dev kelvarin; do
  grep -qF "$LIB (= $VERSION)" <<<"$(field "$p" Depends)" && ok "$p wants exactly $LIB $VERSION" \
    || bad "$p: $(field "$p" Depends)"
done

# The file lists.
libdir=/usr/lib/$MULTIARCH
expect_files() {
  local p=$1; shift
  if diff <(printf '%s\n' "$@" | sort) <(files "$p") >"$WORK/diff"; then ok "$p holds exactly its files"; else
    bad "$p file list differs (< expected, > packaged):"; sed 's/^/  | /' "$WORK/diff" >&2; fi
}
expect_files "$LIB" "$libdir/libkelvarin-usbip.so.$MAJOR" "$libdir/libkelvarin-usbip.so.$VERSION" \
  "/usr/share/doc/$LIB/copyright"
expect_files libkelvarin-usbip-dev /usr/include/kelvarin-usbip/usbip.h "$libdir/libkelvarin-usbip.so" \
  /usr/share/doc/libkelvarin-usbip-dev/copyright \
  "$libdir/pkgconfig/kelvarin-usbip.pc" \
  "$libdir/cmake/kelvarin-usbip/kelvarin-usbip-config.cmake" \
  "$libdir/cmake/kelvarin-usbip/kelvarin-usbip-config-version.cmake" \
  "$libdir/cmake/kelvarin-usbip/kelvarin-usbip-targets.cmake" \
  "$(files libkelvarin-usbip-dev | grep 'kelvarin-usbip-targets-.*\.cmake$' || echo missing-targets-config)"
expect_files kelvarin /usr/bin/kelvarin /etc/kelvarin/kelvarin.conf \
  /usr/lib/systemd/system/kelvarin-serve.service /usr/lib/systemd/system/kelvarin-relay.service \
  /usr/share/man/man1/kelvarin.1.gz /usr/share/bash-completion/completions/kelvarin \
  /usr/share/zsh/vendor-completions/_kelvarin /usr/share/doc/kelvarin-usbip/LICENSE \
  /usr/share/doc/kelvarin/copyright \
  /usr/share/doc/kelvarin-usbip/examples/kelvarin.conf \
  $(cd "$(dirname "$0")/../../docs/schema" && printf '/usr/share/doc/kelvarin-usbip/schema/%s\n' *.json)
[ -z "$(cat <(files "$LIB") <(files libkelvarin-usbip-dev) <(files kelvarin) | sort | uniq -d)" ] \
  && ok "no file is in two packages" || bad "files in two packages"

# Control files: shlibs names the package by the SONAME, the configuration
# is a conffile, the units' maintainer scripts are there.
control() { dpkg-deb --ctrl-tarfile "$(deb "$1")" | tar -xO "./$2" 2>/dev/null; }
[ "$(control "$LIB" shlibs)" = "libkelvarin-usbip $MAJOR $LIB (>= $VERSION)" ] && ok "shlibs: $(control "$LIB" shlibs)" \
  || bad "shlibs: '$(control "$LIB" shlibs)'"
[ "$(control kelvarin conffiles)" = /etc/kelvarin/kelvarin.conf ] && ok "the configuration is a conffile" \
  || bad "conffiles: '$(control kelvarin conffiles)'"
for s in postinst prerm postrm; do control kelvarin "$s" | grep systemctl >/dev/null || bad "kelvarin has no $s"; done
control "$LIB" postinst | grep ldconfig >/dev/null && ok "the library runs ldconfig" || bad "$LIB postinst lacks ldconfig"

# Unpacked: the SONAME matches the package, the units name the packaged
# command and configuration, the command runs against the packaged library.
for p in "$LIB" libkelvarin-usbip-dev kelvarin; do dpkg-deb -x "$(deb "$p")" "$WORK/root"; done
readelf -d "$WORK/root$libdir/libkelvarin-usbip.so.$VERSION" | grep "SONAME.*\\[libkelvarin-usbip\\.so\\.$MAJOR\\]" >/dev/null \
  && ok "the SONAME is libkelvarin-usbip.so.$MAJOR" || bad "SONAME"
readelf -d "$WORK/root/usr/bin/kelvarin" | grep -E 'RPATH|RUNPATH' >/dev/null && bad "/usr/bin/kelvarin carries a library path" \
  || ok "/usr/bin/kelvarin carries no library path"
for u in serve relay; do
  grep -qx "ExecStart=/usr/bin/kelvarin $u --config /etc/kelvarin/kelvarin.conf" \
    "$WORK/root/usr/lib/systemd/system/kelvarin-$u.service" && ok "kelvarin-$u.service runs the packaged command" \
    || bad "kelvarin-$u.service: $(grep ExecStart "$WORK/root/usr/lib/systemd/system/kelvarin-$u.service")"
done
version=$(LD_LIBRARY_PATH=$WORK/root$libdir "$WORK/root/usr/bin/kelvarin" --version)
[ "$version" = "kelvarin $VERSION (USB/IP protocol 0x0111)" ] && ok "the packaged command runs: $version" \
  || bad "packaged kelvarin --version: '$version'"

if [ "$FAILS" -ne 0 ]; then echo "$FAILS check(s) failed" >&2; exit 1; fi
echo "all package checks passed"
