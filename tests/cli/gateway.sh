#!/usr/bin/env bash
# kelvarin gateway in front of a TLS server with a password, and in front of
# a relay code (with and without TLS): the Linux tools' `usbip list -r`
# lists through it the same devices the library lists. The target is checked
# at start: a refused password or a man in the middle (known fingerprint
# changed, or pinned by hand) ends the gateway before anything is sent; a
# target that is down is waited for, and served once it is back. Every
# request checks the certificate again.
source "$(dirname "$0")/lib.sh"
unset KELVARIN_PASSWORD
command -v usbip >/dev/null || { echo "usbip (the Linux USB/IP tools) is not installed" >&2; exit 1; }
printf 'gw-test-pw\n' > "$WORK/pw"
printf 'wrong\n' > "$WORK/wrong"

# The bus ids and VID:PID pairs of a JSON device array, one "busid vid:pid" a line.
json_ids() {
  python3 -c 'import json,sys; [print(d["busid"], d["vid"][2:] + ":" + d["pid"][2:]) for d in json.load(open(sys.argv[1]))]' "$1"
}
# The same pairs from `usbip list -r` output ("    1-1: vendor : product (046d:c31c)").
usbip_ids() {
  sed -n 's/^ *\([0-9][0-9.-]*\): .*(\([0-9a-f]\{4\}:[0-9a-f]\{4\}\))$/\1 \2/p' "$1"
}

RP=$(free_port)
start relay "$KELVARIN" relay --port "$RP"
wait_for relay "Relay listening on port $RP"

SP=$(free_port)
start server "$KELVARIN" serve --port "$SP" --tls --share-all --relay "127.0.0.1:$RP" --password-file "$WORK/pw"
SERVER=$LAST_PID
wait_for server "Press Ctrl-C" 60
CODE=$(sed -n 's/^Pairing code: \([A-Za-z0-9]*\)$/\1/p' "$WORK/server.out")
contains server out "attach with: kelvarin attach BUSID --code $CODE --relay 127.0.0.1:$RP --tls"
FP=$(sed -n 's/^TLS fingerprint: //p' "$WORK/server.out")
# As certificate tools print it: upper case, pairs joined by colons.
COLONS=$(echo "$FP" | tr a-f A-F | sed 's/../&:/g; s/:$//')
expect_rc direct 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --tls --fingerprint "$FP" --password-file "$WORK/pw" --json
json_ids "$WORK/direct.out" | sort > "$WORK/want"
[ -s "$WORK/want" ] || bad "the server lists no devices"

# name | gateway target options
while IFS='|' read -r name target; do
  name=$(echo $name)
  GP=$(free_port)
  # shellcheck disable=SC2086
  start "gw_$name" "$KELVARIN" gateway $target --password-file "$WORK/pw" --listen "127.0.0.1:$GP"
  GW=$LAST_PID
  wait_for "gw_$name" "Press Ctrl-C"
  contains "gw_$name" out "usbip --tcp-port $GP list -r 127.0.0.1"
  expect_rc "usbip_$name" 0 usbip --tcp-port "$GP" list -r 127.0.0.1
  usbip_ids "$WORK/usbip_$name.out" | sort > "$WORK/got_$name"
  if cmp -s "$WORK/want" "$WORK/got_$name"; then ok "usbip list through the gateway ($name) shows the library's devices"; else
    bad "usbip list ($name): $(cat "$WORK/got_$name") wanted $(cat "$WORK/want")"; fi
  # Interface entries come through: the tools print one line per interface.
  contains "usbip_$name" out " 0 - "
  wait_for "gw_$name" "listed the devices"
  stop "gw_$name" "$GW" INT
done <<TABLE
tls_pinned | --remote 127.0.0.1:$SP --tls --fingerprint $COLONS
tls_code   | --code $CODE --relay 127.0.0.1:$RP --tls
TABLE
# The first contact by code was recorded.
contains gw_tls_code err "first TLS contact with $CODE@127.0.0.1:$RP: recorded its fingerprint $FP"

# A man in the middle, known as the server (changed) or pinned by hand: the
# gateway ends at start, having sent nothing past the handshake.
start_impostor "$WORK/other"
printf '127.0.0.1:%s %s\n' "$IMPOSTOR_PORT" "$FP" >> "$XDG_CONFIG_HOME/kelvarin/known_hosts"
while IFS='|' read -r name extra text; do
  name=$(echo $name)
  # shellcheck disable=SC2086
  expect_rc "gw_mitm_$name" 1 "$KELVARIN" gateway --remote "127.0.0.1:$IMPOSTOR_PORT" --tls --password-file "$WORK/pw" --listen "127.0.0.1:$(free_port)" $extra
  contains "gw_mitm_$name" err "$(echo $text)"
  lacks "gw_mitm_$name" out "Gateway on"
  impostor_saw_nothing "gateway $name"
done <<TABLE
changed | | THE TLS FINGERPRINT OF 127.0.0.1:$IMPOSTOR_PORT HAS CHANGED
pinned  | --fingerprint $COLONS | does not match the pinned fingerprint
TABLE
stop impostor "$IMPOSTOR" TERM

# The same through a relay code to a server without TLS.
SP2=$(free_port)
start server2 "$KELVARIN" serve --port "$SP2" --share-all --relay "127.0.0.1:$RP" --password-file "$WORK/pw"
SERVER2=$LAST_PID
wait_for server2 "Press Ctrl-C"
CODE2=$(sed -n 's/^Pairing code: \([A-Za-z0-9]*\)$/\1/p' "$WORK/server2.out")
GP=$(free_port)
start gw_code "$KELVARIN" gateway --code "${CODE2,,}" --relay "127.0.0.1:$RP" --password-file "$WORK/pw" --listen "127.0.0.1:$GP"
GW=$LAST_PID
wait_for gw_code "Press Ctrl-C"
expect_rc usbip_code 0 usbip --tcp-port "$GP" list -r 127.0.0.1
usbip_ids "$WORK/usbip_code.out" | sort > "$WORK/got_code"
cmp -s "$WORK/want" "$WORK/got_code" && ok "usbip list through a plain relay code" || bad "by code: $(cat "$WORK/got_code")"
stop gw_code "$GW" TERM

# A refused password is a configuration error: the gateway does not start.
expect_rc gw_wrong 1 "$KELVARIN" gateway --remote "127.0.0.1:$SP" --tls --password-file "$WORK/wrong" --listen "127.0.0.1:$(free_port)"
contains gw_wrong err "Authentication rejected by server (invalid password)"
lacks gw_wrong out "Gateway on"

# A target that is down: one line naming the cause, then served once it is
# back. Without TLS the gateway listens at once; with TLS and no fingerprint
# known yet, once the target has shown its certificate.
# name | server options | gateway options | the gateway's line while down
while IFS='|' read -r name sopts gopts text; do
  name=$(echo $name)
  DP=$(free_port)
  GP=$(free_port)
  # shellcheck disable=SC2086
  start "gw_$name" "$KELVARIN" gateway --remote "127.0.0.1:$DP" $gopts --password-file "$WORK/pw" --listen "127.0.0.1:$GP"
  GW=$LAST_PID
  wait_for "gw_$name" "Cannot reach 127.0.0.1:$DP now: Could not connect to 127.0.0.1:$DP"
  contains "gw_$name" out "$(echo $text)"
  if [ "$name" = down_plain ]; then
    wait_for "gw_$name" "Press Ctrl-C"
    expect_rc "usbip_${name}_early" 1 usbip --tcp-port "$GP" list -r 127.0.0.1
  fi
  # shellcheck disable=SC2086
  start "back_$name" "$KELVARIN" serve --port "$DP" $sopts --share-all --password-file "$WORK/pw"
  BACK=$LAST_PID
  wait_for "back_$name" "Press Ctrl-C"
  wait_for "gw_$name" "Press Ctrl-C"
  alive "$GW" && ok "gateway $name kept running" || bad "gateway $name ended"
  expect_rc "usbip_$name" 0 usbip --tcp-port "$GP" list -r 127.0.0.1
  usbip_ids "$WORK/usbip_$name.out" | sort > "$WORK/got_$name"
  cmp -s "$WORK/want" "$WORK/got_$name" && ok "usbip list once $name is back" || bad "$name: $(cat "$WORK/got_$name")"
  stop "gw_$name" "$GW" TERM
  [ "$name" = down_tls ] && { DOWN_TLS_PORT=$DP; DOWN_TLS=$BACK; } || stop "back_$name" "$BACK" TERM
done <<TABLE
down_plain |                                 |       | the gateway keeps running and serves once it is back
down_tls   | --tls --identity $WORK/identity | --tls | the gateway starts once it is back and its TLS fingerprint is recorded
TABLE
contains gw_down_tls err "first TLS contact with 127.0.0.1:$DOWN_TLS_PORT: recorded its fingerprint"

# Every request checks the certificate: the server replaced behind a running
# gateway by an impostor at its address gets nothing.
GP=$(free_port)
start gw_swap "$KELVARIN" gateway --remote "127.0.0.1:$DOWN_TLS_PORT" --tls --password-file "$WORK/pw" --listen "127.0.0.1:$GP"
GW=$LAST_PID
wait_for gw_swap "Press Ctrl-C"
stop back_down_tls "$DOWN_TLS" TERM
start_impostor "$WORK/other" "$DOWN_TLS_PORT"
expect_rc usbip_swap 1 usbip --tcp-port "$GP" list -r 127.0.0.1
wait_for gw_swap "does not match the pinned fingerprint"
impostor_saw_nothing "a request after the swap"
stop gw_swap "$GW" TERM
stop impostor "$IMPOSTOR" TERM

# A listen port already taken is a start failure with the usual hint.
expect_rc gw_taken 1 "$KELVARIN" gateway --remote "127.0.0.1:$SP" --listen "127.0.0.1:$SP"
contains gw_taken err "cannot start the gateway"

stop server "$SERVER" TERM
stop server2 "$SERVER2" TERM
finish
