# Helpers shared by the guest's suite and benchmark (sourced).
. /etc/kelvarin-vm.env
K=$KELVARIN
KNOWN=$(cat /etc/known.md5)
# Bus ids of the emulated devices: the xHCI ports the host script plugs them into.
STICK=2-1 KBD=1-2 TABLET=1-3 SERIAL=1-4 AUDIO=1-5
SERVER_PORT=3240 RELAY_PORT=3241 GATEWAY_PORT=3340 KERNEL_SERVER_PORT=3250

note() { echo "$*" >&2; }

# wait_until SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_until() {
  local limit=$(($1 * 5)) i=0
  shift
  while [ $i -lt $limit ]; do
    "$@" && return 0
    sleep 0.2
    i=$((i + 1))
  done
  return 1
}

# Devices by where the kernel found them: "local" behind the emulated xHCI,
# "remote" behind vhci_hcd (an import reuses the local names).
on_side() { # SIDE SYSFS_LINK
  case $(readlink -f "$2") in
    *vhci_hcd*) [ "$1" = remote ] ;;
    *) [ "$1" = local ] ;;
  esac
}
disk_of() {
  local d
  for d in /sys/class/block/sd*; do
    [ -e "$d/device" ] || continue
    on_side "$1" "$d" || continue
    [ "$(cat "$d/size")" -gt 0 ] 2>/dev/null || continue
    echo "/dev/${d##*/}"
    return 0
  done
  return 1
}
tty_of() {
  local d
  for d in /sys/class/tty/ttyUSB*; do
    [ -e "$d" ] && on_side "$1" "$d" && [ -c "/dev/${d##*/}" ] && { echo "/dev/${d##*/}"; return 0; }
  done
  return 1
}
card_of() {
  local d
  for d in /sys/class/sound/card*; do
    [ -e "$d" ] && on_side "$1" "$d" && { echo "${d##*/card}"; return 0; }
  done
  return 1
}
events_of() { # prints how many evdev nodes SIDE has
  local d n=0
  for d in /sys/class/input/event*; do
    [ -e "$d" ] && on_side "$1" "$d" && n=$((n + 1))
  done
  echo $n
}
has_disk() { disk_of "$1" >/dev/null; }
no_disk() { ! disk_of "$1" >/dev/null; }

checksum() { dd if="$1" bs=1M count=16 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1; }

# Writes 4 MiB of fresh random bytes at 64 MiB and reads them back uncached.
write_back() {
  local dev=$1 a b
  dd if=/dev/urandom of=/tmp/wb.bin bs=1M count=4 2>/dev/null
  dd if=/tmp/wb.bin of="$dev" bs=1M seek=64 oflag=direct conv=fsync 2>/dev/null || { note "write to $dev failed"; return 1; }
  a=$(md5sum </tmp/wb.bin | cut -d' ' -f1)
  b=$(dd if="$dev" bs=1M skip=64 count=4 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1)
  [ "$a" = "$b" ] || { note "read back $b, wrote $a"; return 1; }
  echo "$a" >/tmp/wb.md5
}
# The last write_back's bytes, seen on DEV.
written_on() {
  [ "$(dd if="$1" bs=1M skip=64 count=4 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1)" = "$(cat /tmp/wb.md5)" ]
}

# Background processes by name: NAME.pid and NAME.out in /tmp.
start() { # NAME COMMAND...
  local name=$1
  shift
  rm -f "/tmp/$name.mark"
  "$@" >"/tmp/$name.out" 2>&1 &
  echo $! >"/tmp/$name.pid"
}
pid_of() { cat "/tmp/$1.pid" 2>/dev/null; }
alive() { local p; p=$(pid_of "$1") && [ -n "$p" ] && kill -0 "$p" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$p/status" 2>/dev/null; }
gone() { ! alive "$1"; }
# said NAME PATTERN: NAME printed a line matching PATTERN since its last mark.
said() { tail -n +$(($(cat "/tmp/$1.mark" 2>/dev/null || echo 0) + 1)) "/tmp/$1.out" 2>/dev/null | grep -q "$2"; }
mark() { wc -l <"/tmp/$1.out" >"/tmp/$1.mark"; }
# stop NAME [SIGNAL]: signals it and waits (bounded) for it to end.
stop() {
  local p
  p=$(pid_of "$1") || return 0
  kill -"${2:-TERM}" "$p" 2>/dev/null
  wait_until 20 gone "$1" || { note "$1 ignored SIG${2:-TERM}"; kill -KILL "$p" 2>/dev/null; }
  wait "$p" 2>/dev/null
  rm -f "/tmp/$1.pid"
  return 0
}
# exit status of a background process that has ended
status_of() { local p; p=$(pid_of "$1"); wait "$p" 2>/dev/null; }

# serve NAME ARGS...: a traffic-carrying server on loopback, waited for.
serve() {
  local name=$1
  shift
  start "$name" "$K" serve --traffic --listen 127.0.0.1 --port $SERVER_PORT "$@"
  wait_until 60 said "$name" '^Serving on port' || { note "$name did not start: $(cat /tmp/$name.out)"; return 1; }
}
relay() {
  start relay "$K" relay --listen 127.0.0.1 --port $RELAY_PORT
  wait_until 30 said relay '^Relay listening' || { note "relay did not start: $(cat /tmp/relay.out)"; return 1; }
}
code_of() { sed -n 's/^Pairing code: \([A-Z0-9]*\).*/\1/p' "/tmp/$1.out" | tail -1; }

# ports attached through vhci-hcd, one a line
ports() { "$K" port | awk '$1 ~ /^[0-9]+$/ {print $1}'; }
port_from() { sed -n 's/.* at port \([0-9]*\)\.$/\1/p' "/tmp/$1.out" | tail -1; }
no_ports() { [ -z "$(ports)" ]; }
detach_all() {
  local p
  for p in $(ports); do "$K" detach "$p" >/dev/null 2>&1; done
  wait_until 20 no_ports
}

# The local disk is back and intact (after any release or fault).
local_ok() {
  wait_until 60 has_disk local || { note "the local disk did not come back"; return 1; }
  local dev sum
  dev=$(disk_of local)
  sum=$(checksum "$dev")
  [ "$sum" = "$KNOWN" ] || { note "local $dev checksum $sum"; return 1; }
}
# An imported disk appears and carries the known content.
remote_ok() {
  wait_until 60 has_disk remote || { note "no imported disk appeared; the kernel said:"; dmesg | tail -12 >&2; return 1; }
  local dev sum
  dev=$(disk_of remote)
  sum=$(checksum "$dev")
  [ "$sum" = "$KNOWN" ] || { note "imported $dev checksum $sum"; return 1; }
}
