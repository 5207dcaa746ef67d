# The real-stack suite, run inside the guest: `sh /cases.sh all` runs every
# case (each in its own bounded process) and prints one VMCASE line per case.
. /lib.sh

case_local_devices() {
  wait_until 60 has_disk local || { note "no local disk"; return 1; }
  wait_until 30 tty_of local >/dev/null || { note "no local ttyUSB"; return 1; }
  wait_until 30 card_of local >/dev/null || { note "no local sound card"; return 1; }
  [ "$(events_of local)" -ge 2 ] || { note "fewer than 2 local input devices"; return 1; }
  local_ok
}

case_list() {
  local out id
  out=$("$K" list) || { note "kelvarin list failed"; return 1; }
  note "$out"
  for id in "$STICK 46f4:0001" "$KBD 0627:0001" "$TABLET 0627:0001" "$SERIAL 0403:6001" "$AUDIO 46f4:0002"; do
    echo "$out" | grep -q "^${id% *} *${id#* } " || { note "kelvarin list lacks $id"; return 1; }
  done
}

# What every road checks once its import is up.
import_ok() {
  remote_ok || return 1
  write_back "$(disk_of remote)"
}
# After a release: the imported disk is gone, the local one back, intact and
# carrying what was written through the import.
released_ok() { # SERVER_NAME
  wait_until 60 no_disk remote || { note "the imported disk stayed"; return 1; }
  wait_until 60 said "$1" "^Released $STICK" || { note "$1 did not release $STICK: $(cat /tmp/$1.out)"; return 1; }
  local_ok || return 1
  written_on "$(disk_of local)" || { note "the write through the import is not on the local disk"; return 1; }
}
# A foreground attach ends by itself, successfully, once its port is detached.
detach_foreground() { # ATTACH_NAME
  local port
  port=$(port_from "$1")
  [ -n "$port" ] || { note "no port in: $(cat /tmp/$1.out)"; return 1; }
  "$K" detach "$port" || return 1
  wait_until 60 gone "$1" || { note "$1 did not end after detach"; return 1; }
  status_of "$1" || { note "$1 failed: $(cat /tmp/$1.out)"; return 1; }
}
attach_waited() { # NAME ARGS...: a foreground attach, waited for its port
  local name=$1
  shift
  start "$name" "$K" attach "$@"
  wait_until 60 said "$name" ' at port [0-9]*\.$' || { note "$name: $(cat /tmp/$name.out)"; return 1; }
}
TLS="--tls --identity /root/identity"

case_road_gateway() {
  serve server --share $STICK || return 1
  start gateway "$K" gateway --remote 127.0.0.1:$SERVER_PORT --listen 127.0.0.1:$GATEWAY_PORT
  wait_until 30 said gateway '^Gateway on' || { note "gateway: $(cat /tmp/gateway.out)"; return 1; }
  usbip --tcp-port $GATEWAY_PORT list -r 127.0.0.1 | grep -q "$STICK:" || { note "usbip list through the gateway lacks $STICK"; return 1; }
  usbip --tcp-port $GATEWAY_PORT attach -r 127.0.0.1 -b $STICK || { note "usbip attach failed"; return 1; }
  import_ok || return 1
  usbip detach -p "$(ports)" || { note "usbip detach failed"; return 1; }
  released_ok server
}

case_road_plain() {
  serve server --share $STICK || return 1
  "$K" attach $STICK --remote 127.0.0.1:$SERVER_PORT >/tmp/attach.out 2>&1 || { note "attach: $(cat /tmp/attach.out)"; return 1; }
  import_ok || return 1
  "$K" detach "$(port_from attach)" || return 1
  released_ok server
}

case_road_tls() {
  serve server $TLS --share $STICK || return 1
  attach_waited attach $STICK --remote 127.0.0.1:$SERVER_PORT --tls || return 1
  import_ok || return 1
  detach_foreground attach || return 1
  released_ok server
}

case_road_relay() {
  relay || return 1
  serve server $TLS --share $STICK --relay 127.0.0.1:$RELAY_PORT || return 1
  wait_until 30 said server '^Pairing code' || { note "no pairing code: $(cat /tmp/server.out)"; return 1; }
  attach_waited attach $STICK --code "$(code_of server)" --relay 127.0.0.1:$RELAY_PORT --tls || return 1
  import_ok || return 1
  detach_foreground attach || return 1
  released_ok server
}

case_road_persist() {
  serve server --share $STICK || return 1
  start attach "$K" attach $STICK --remote 127.0.0.1:$SERVER_PORT --persist
  remote_ok || return 1
  stop server TERM
  wait_until 60 no_disk remote || { note "the imported disk stayed after the server stopped"; return 1; }
  local_ok || return 1
  serve server --share $STICK || return 1
  import_ok || return 1
  alive attach || { note "the persistent attach ended: $(cat /tmp/attach.out)"; return 1; }
  "$K" detach "$(ports)" || return 1
  wait_until 60 gone attach || { note "the persistent attach did not end after detach"; return 1; }
  released_ok server
}

CASES="local_devices list road_gateway road_plain road_tls road_relay road_persist"

case_cleanup() {
  local n
  for n in attach attach2 reader gateway server relay usbipd; do stop "$n" TERM; done
  detach_all
  wait_until 30 has_disk local
}

if [ "$1" = one ]; then
  "case_$2"
  exit $?
fi
for c in $CASES; do
  if [ -n "$ONLY" ] && ! echo ",$ONLY," | grep -q ",$c,"; then continue; fi
  t0=$(cut -d' ' -f1 /proc/uptime)
  timeout -s KILL 240 sh /cases.sh one "$c" >/tmp/case.log 2>&1
  rc=$?
  t1=$(cut -d' ' -f1 /proc/uptime)
  secs=$(awk "BEGIN {printf \"%.1f\", $t1 - $t0}")
  if [ $rc -eq 0 ]; then
    echo "VMCASE $c PASS ${secs}s"
  else
    echo "VMCASE $c FAIL ${secs}s (exit $rc)"
    sed 's/^/VMLOG   /' /tmp/case.log | tail -30
  fi
  sh /cases.sh one cleanup >/dev/null 2>&1
done
dmesg | grep -iE 'usbip|vhci' | grep -iE 'error|fail|warn|bug|oops' | sed 's/^/VMLOG dmesg: /' | head -20
