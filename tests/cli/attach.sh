#!/usr/bin/env bash
# kelvarin attach, port and detach against a fake vhci-hcd (fake_vhci.py,
# which takes the written descriptor as the kernel does and sends a URB on
# it) and a server with traffic on serving the model device: the line the
# kernel gets, a TLS stream kept until detach, --persist attaching again after
# the server restarts (with the same TLS identity), the errors without
# vhci-hcd or the device, and the server's certificate checked before
# anything is sent (first contact recorded, a man in the middle refused).
source "$(dirname "$0")/lib.sh"
unset KELVARIN_PASSWORD
: "${MODEL_SERVER:?MODEL_SERVER must name the model-device server helper}"
printf 'attach-test-pw\n' > "$WORK/pw"
VHCI=$WORK/vhci
LOG=$WORK/vhci.log

# start_model NAME PORT: the model server with TLS and the password.
start_model() {
  start "$1" env LD_PRELOAD=libumockdev-preload.so.0 "$MODEL_SERVER" "$2" attach-test-pw 1 \
    "$WORK/model_cert.pem" "$WORK/model_key.pem"
  MODEL=$LAST_PID
  wait_for "$1" READY 60
}
# log_count TEXT: how many lines of the fake kernel's log hold TEXT.
log_count() {
  local n
  n=$(grep -c -- "$1" "$LOG" 2>/dev/null) || true
  echo "${n:-0}"
}
wait_log() {
  local text=$1 want=${2:-1} i
  for ((i = 0; i < 300; i++)); do
    [ "$(log_count "$text")" -ge "$want" ] && { ok "the kernel saw '$text' ($want)"; return 0; }
    sleep 0.1
  done
  bad "the kernel never saw '$text' $want time(s)"; sed 's/^/  log| /' "$LOG" >&2
}

SP=$(free_port)
start_model model "$SP"
start kernel python3 "$(dirname "$0")/fake_vhci.py" "$VHCI" "$WORK/attach.pid" "$LOG" 150
wait_log ready

# Errors first: no vhci-hcd, and a device the server does not share.
expect_rc not_loaded 1 "$KELVARIN" attach 1-1 --remote "127.0.0.1:$SP" --tls --password-file "$WORK/pw" --vhci "$WORK/absent"
contains not_loaded err "load it with: modprobe vhci-hcd"
expect_rc not_shared 1 "$KELVARIN" attach 9-9 --remote "127.0.0.1:$SP" --tls --password-file "$WORK/pw" --vhci "$VHCI"
contains not_shared err "refused (status 1): the server does not share it"
expect_rc no_ports 0 "$KELVARIN" port --vhci "$VHCI"
contains no_ports out "No devices attached."
FP=$(sed -n 's/^FINGERPRINT //p' "$WORK/model.out")
contains not_loaded err "first TLS contact with 127.0.0.1:$SP: recorded its fingerprint $FP"
# The same fingerprint as certificate tools print it: upper case, colons.
COLONS=$(echo "$FP" | tr a-f A-F | sed 's/../&:/g; s/:$//')

# A man in the middle: known as the model server (changed), or pinned by
# hand; refused before a byte of the conversation, --persist included.
start_impostor "$WORK/other"
printf '127.0.0.1:%s %s\n' "$IMPOSTOR_PORT" "$FP" >> "$XDG_CONFIG_HOME/kelvarin/known_hosts"
# name | extra options (word-split) | what stderr says
while IFS='|' read -r name extra text; do
  name=$(echo $name)
  # shellcheck disable=SC2086
  expect_rc "mitm_$name" 1 "$KELVARIN" attach 1-1 --remote "127.0.0.1:$IMPOSTOR_PORT" --tls --password-file "$WORK/pw" --vhci "$VHCI" $extra
  contains "mitm_$name" err "$(echo $text)"
  impostor_saw_nothing "attach $name"
done <<TABLE
changed         |                        | THE TLS FINGERPRINT OF 127.0.0.1:$IMPOSTOR_PORT HAS CHANGED
changed_persist | --persist              | THE TLS FINGERPRINT OF 127.0.0.1:$IMPOSTOR_PORT HAS CHANGED
pinned          | --fingerprint $COLONS  | does not match the pinned fingerprint
pinned_persist  | --persist --fingerprint $FP | does not match the pinned fingerprint
TABLE

# Over TLS the command stays, keeping the stream, until the port is detached.
rm -f "$WORK/attach.pid"
start once "$KELVARIN" attach 1-1 --remote "127.0.0.1:$SP" --tls --fingerprint "$COLONS" --password-file "$WORK/pw" --vhci "$VHCI"
ONCE=$LAST_PID
echo "$ONCE" > "$WORK/attach.pid"
wait_log "attached 0 devid 65537 speed 3"
wait_log "urb ok 0"
wait_for once "Attached 1-1 (1209:0001, high speed) from 127.0.0.1:$SP at port 0."
expect_rc port 0 "$KELVARIN" port --vhci "$VHCI"
contains port out "REMOTE BUS-DEV"
grep -Eq '^0 +hs +high +1-1 +used +3-1$' "$WORK/port.out" && ok "port lists port 0" || bad "port: $(out port)"
expect_rc detach 0 "$KELVARIN" detach 0 --vhci "$VHCI"
contains detach out "Detached port 0."
wait_log "detached 0"
wait_for once "Port 0 was detached."
for ((i = 0; i < 100; i++)); do alive "$ONCE" || break; sleep 0.1; done
alive "$ONCE" && bad "attach still runs after detach" || ok "attach ends after detach"
expect_rc detach_again 1 "$KELVARIN" detach 0 --vhci "$VHCI"
contains detach_again err "Port 0 has no device attached"

# --persist: the server restarts, the device comes back.
rm -f "$WORK/attach.pid"
start persist "$KELVARIN" attach 1-1 --remote "127.0.0.1:$SP" --tls --password-file "$WORK/pw" --vhci "$VHCI" --persist
PERSIST=$LAST_PID
echo "$PERSIST" > "$WORK/attach.pid"
wait_log "urb ok 0" 2
wait_for persist "at port 0."
stop model "$MODEL" TERM
wait_for persist "dropped; attaching again"
wait_log "lost 0"
start_model model2 "$SP"
wait_log "attached 0 devid 65537" 3
wait_log "urb ok 0" 3
[ "$(grep -c 'Attached 1-1' "$WORK/persist.out")" -ge 2 ] && ok "attached again after the restart" || bad "persist: $(out persist)"
# A detach ends it for good.
expect_rc detach_persist 0 "$KELVARIN" detach 0 --vhci "$VHCI"
wait_for persist "Port 0 was detached."
for ((i = 0; i < 100; i++)); do alive "$PERSIST" || break; sleep 0.1; done
alive "$PERSIST" && bad "persist still runs after detach" || ok "persist ends after detach"
# Ctrl-C ends a persisting attach and detaches its port.
rm -f "$WORK/attach.pid"
start persist2 "$KELVARIN" attach 1-1 --remote "127.0.0.1:$SP" --tls --password-file "$WORK/pw" --vhci "$VHCI" --persist
echo "$LAST_PID" > "$WORK/attach.pid"
P2=$LAST_PID
wait_log "urb ok 0" 4
wait_for persist2 "at port 0."
stop persist2 "$P2" INT
contains persist2 out "Stopped; detached port 0."
wait_log "detached 0" 3
stop model2 "$MODEL" TERM
finish
