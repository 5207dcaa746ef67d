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
  [ ! -e /tmp/wb.md5 ] || written_on "$(disk_of local)" ||
    { note "the write through the import is not on the local disk"; return 1; }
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
attach_waited() { # NAME BUSID ARGS...: a foreground attach, waited for its port
  local name=$1
  shift
  start "$name" "$K" attach "$@"
  wait_until 60 said "$name" ' at port [0-9]*\.$' || { note "$name: $(cat /tmp/$name.out)"; return 1; }
  imported "$1"
}
# The server looks at its imports once a second: one shorter than that is
# never reported, so a case detaches only after seeing it reported.
imported() { # BUSID
  wait_until 30 said server "^Imported $1 " || { note "the server did not report importing $1"; return 1; }
}
TLS="--tls --identity /root/identity"

# The stock tools at PORT on loopback (WHAT names it): list, attach, the
# disk checked, detach, and the device back with the server.
stock_road() {
  usbip --tcp-port "$1" list -r 127.0.0.1 | grep -q "$STICK:" || { note "usbip list through $2 lacks $STICK"; return 1; }
  usbip --tcp-port "$1" attach -r 127.0.0.1 -b $STICK || { note "usbip attach through $2 failed"; return 1; }
  imported $STICK || return 1
  import_ok || return 1
  usbip detach -p "$(ports)" || { note "usbip detach failed"; return 1; }
  released_ok server
}

case_road_gateway() {
  serve server --share $STICK || return 1
  start gateway "$K" gateway --remote 127.0.0.1:$SERVER_PORT --listen 127.0.0.1:$GATEWAY_PORT
  wait_until 30 said gateway '^Gateway on' || { note "gateway: $(cat /tmp/gateway.out)"; return 1; }
  stock_road $GATEWAY_PORT "the gateway"
}

# The stock tools straight to the server's plain USB/IP listener: no gateway.
case_road_stock() {
  local stock_port=3350
  serve server --share $STICK --stock 127.0.0.1:$stock_port || return 1
  said server "^Stock USB/IP on port $stock_port" || { note "no stock start line: $(cat /tmp/server.out)"; return 1; }
  stock_road $stock_port "the stock listener"
}

case_road_plain() {
  serve server --share $STICK || return 1
  "$K" attach $STICK --remote 127.0.0.1:$SERVER_PORT >/tmp/attach.out 2>&1 || { note "attach: $(cat /tmp/attach.out)"; return 1; }
  imported $STICK || return 1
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
  imported $STICK || return 1
  import_ok || return 1
  alive attach || { note "the persistent attach ended: $(cat /tmp/attach.out)"; return 1; }
  "$K" detach "$(ports)" || return 1
  wait_until 60 gone attach || { note "the persistent attach did not end after detach"; return 1; }
  released_ok server
}

# Imports of other devices: each one attached plainly, checked, detached,
# and usable locally again.
attach_plain() { # NAME BUSID
  "$K" attach "$2" --remote 127.0.0.1:$SERVER_PORT >"/tmp/$1.out" 2>&1 || { note "attach $2: $(cat /tmp/$1.out)"; return 1; }
  imported "$2"
}
released() { # SERVER_NAME BUSID
  wait_until 60 said "$1" "^Released $2" || { note "$1 did not release $2: $(cat /tmp/$1.out)"; return 1; }
}
remote_events() { [ "$(events_of remote)" -ge "$1" ]; }
local_events() { [ "$(events_of local)" -ge "$1" ]; }

case_hid() {
  local d names
  serve server --share $KBD --share $TABLET || return 1
  attach_plain attach $KBD || return 1
  attach_plain attach2 $TABLET || return 1
  wait_until 60 remote_events 2 || { note "$(events_of remote) imported input devices"; return 1; }
  for d in /sys/class/input/event*; do
    on_side remote "$d" && names="$names$(cat "$d/device/name");"
  done
  note "imported input devices: $names"
  case $names in *Keyboard*) ;; *) note "no imported keyboard"; return 1 ;; esac
  case $names in *Tablet*) ;; *) note "no imported tablet"; return 1 ;; esac
  "$K" detach "$(port_from attach)" && "$K" detach "$(port_from attach2)" || return 1
  released server $KBD && released server $TABLET || return 1
  wait_until 60 local_events 2 || { note "the local input devices did not come back"; return 1; }
}

# Bytes written to an FTDI tty come back through the far end's echo.
serial_echo() { # TTY
  local token="kelvarin-$$-$(cut -d' ' -f1 /proc/uptime)" got
  stty -F "$1" 115200 raw -echo || return 1
  timeout 20 head -c ${#token} "$1" >/tmp/serial.in &
  local reader=$!
  sleep 1
  printf %s "$token" >"$1"
  wait $reader
  got=$(cat /tmp/serial.in)
  [ "$got" = "$token" ] || { note "serial: sent $token, got '$got'"; return 1; }
}
case_serial() {
  serve server --share $SERIAL || return 1
  attach_plain attach $SERIAL || return 1
  wait_until 60 tty_of remote >/dev/null || { note "no imported ttyUSB"; return 1; }
  serial_echo "$(tty_of remote)" || return 1
  "$K" detach "$(port_from attach)" || return 1
  released server $SERIAL || return 1
  wait_until 60 tty_of local >/dev/null || { note "the local ttyUSB did not come back"; return 1; }
  serial_echo "$(tty_of local)"
}

# Isochronous playback: aplay takes about the time it plays, and succeeds.
play() { # CARD SECONDS
  local t0 t1
  t0=$(cut -d' ' -f1 /proc/uptime)
  aplay -q -D "hw:$1,0" -f S16_LE -c 2 -r 48000 -t raw -d "$2" /dev/zero || { note "aplay failed on card $1"; return 1; }
  t1=$(cut -d' ' -f1 /proc/uptime)
  awk "BEGIN {exit !($t1 - $t0 >= $2 * 0.8)}" || { note "aplay of $2 s took $t0..$t1"; return 1; }
}
pcm_of() { local c; c=$(card_of "$1") && [ -c "/dev/snd/pcmC${c}D0p" ]; }
case_audio() {
  serve server --share $AUDIO || return 1
  attach_plain attach $AUDIO || return 1
  wait_until 60 card_of remote >/dev/null || { note "no imported sound card"; return 1; }
  wait_until 30 pcm_of remote || { note "no playback device on the imported card"; return 1; }
  play "$(card_of remote)" 3 || return 1
  "$K" detach "$(port_from attach)" || return 1
  released server $AUDIO || return 1
  wait_until 60 card_of local >/dev/null || { note "the local sound card did not come back"; return 1; }
}
# After an import's release the local card can play again: its driver must
# find every interface it claims free when it binds again.
case_audio_local_again() {
  serve server --share $AUDIO || return 1
  attach_plain attach $AUDIO || return 1
  wait_until 60 card_of remote >/dev/null || { note "no imported sound card"; return 1; }
  "$K" detach "$(port_from attach)" || return 1
  released server $AUDIO || return 1
  wait_until 60 card_of local >/dev/null || { note "the local sound card did not come back"; return 1; }
  wait_until 30 pcm_of local || { note "no playback device on the local card"; sound_state >&2; return 1; }
  play "$(card_of local)" 1
}
sound_state() { ls -l /sys/class/sound/ /dev/snd/; cat /proc/asound/cards; }

# Faults in the middle of a long read of the imported disk; each ends with
# the disk usable locally and, imported again, remotely.
read_in_background() {
  start reader dd if="$(disk_of remote)" of=/dev/null bs=1M iflag=direct
  sleep 1
  alive reader || note "the read ended before the fault"
}
reader_ended() { wait_until 60 gone reader || { note "the read did not end"; return 1; }; }
import_again() { # SERVER_NAME
  attach_plain attach $STICK || return 1
  import_ok || return 1
  "$K" detach "$(port_from attach)" || return 1
  released_ok "$1"
}
# A second release is waited for after the server's first.
forget_releases() { mark "$1"; }

case_detach_midread() {
  serve server --share $STICK || return 1
  attach_plain attach $STICK || return 1
  remote_ok || return 1
  read_in_background
  "$K" detach "$(port_from attach)" || return 1
  reader_ended || return 1
  released_ok server || return 1
  forget_releases server
  import_again server
}

server_stopped_midread() { # SIGNAL
  serve server --share $STICK || return 1
  attach_plain attach $STICK || return 1
  remote_ok || return 1
  read_in_background
  stop server "$1"
  reader_ended || return 1
  wait_until 60 no_disk remote || { note "the imported disk stayed"; return 1; }
  wait_until 30 no_ports || { note "vhci-hcd kept the port"; return 1; }
  # A server that stopped cleanly gave the disk back; a killed one could not,
  # so there the disk must be back once the next server released it.
  [ "$1" = KILL ] || local_ok || return 1
  serve server --share $STICK || return 1
  import_again server
}
case_sigterm_reshare() { server_stopped_midread TERM; }
case_sigkill_reshare() { server_stopped_midread KILL; }

case_client_killed_midread() {
  serve server $TLS --share $STICK || return 1
  attach_waited attach $STICK --remote 127.0.0.1:$SERVER_PORT --tls || return 1
  remote_ok || return 1
  read_in_background
  stop attach KILL
  reader_ended || return 1
  wait_until 60 no_disk remote || { note "the imported disk stayed"; return 1; }
  released server $STICK || return 1
  local_ok || return 1
  forget_releases server
  attach_waited attach $STICK --remote 127.0.0.1:$SERVER_PORT --tls || return 1
  import_ok || return 1
  detach_foreground attach || return 1
  released_ok server
}

case_relay_restart() {
  local code
  relay || return 1
  serve server --share $STICK --relay 127.0.0.1:$RELAY_PORT || return 1
  wait_until 30 said server '^Pairing code' || { note "no pairing code: $(cat /tmp/server.out)"; return 1; }
  code=$(code_of server)
  "$K" attach $STICK --code "$code" --relay 127.0.0.1:$RELAY_PORT >/tmp/attach.out 2>&1 || { note "attach: $(cat /tmp/attach.out)"; return 1; }
  imported $STICK || return 1
  remote_ok || return 1
  read_in_background
  mark server
  stop relay TERM
  relay || return 1
  reader_ended || return 1
  wait_until 60 no_disk remote || { note "the imported disk stayed after the relay restarted"; return 1; }
  released server $STICK || return 1
  local_ok || return 1
  wait_until 60 said server '^Pairing code' || { note "the server did not register again: $(cat /tmp/server.out)"; return 1; }
  code=$(code_of server)
  forget_releases server
  "$K" attach $STICK --code "$code" --relay 127.0.0.1:$RELAY_PORT >/tmp/attach.out 2>&1 || { note "attach again: $(cat /tmp/attach.out)"; return 1; }
  imported $STICK || return 1
  import_ok || return 1
  "$K" detach "$(port_from attach)" || return 1
  released_ok server
}

CASES="local_devices list road_gateway road_stock road_plain road_tls road_relay road_persist hid serial audio audio_local_again detach_midread sigterm_reshare client_killed_midread relay_restart sigkill_reshare"

case_cleanup() {
  local n
  for n in attach attach2 reader gateway server relay usbipd; do stop "$n" TERM; done
  detach_all
  rm -f /tmp/wb.md5
  # A device a case left unusable is made new for the next one: unconfigured
  # and configured again, as a replug would.
  if ! wait_until 10 has_disk local; then
    echo 0 >/sys/bus/usb/devices/$STICK/authorized
    echo 1 >/sys/bus/usb/devices/$STICK/authorized
    wait_until 30 has_disk local
  fi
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
