#!/usr/bin/env bash
# kelvarin gateway in front of a TLS server with a password, and in front of
# a relay code (with and without TLS): the Linux tools' `usbip list -r`
# lists through it the same devices the library lists; a gateway whose
# target is down or refuses the password gives the stock client a failure
# and says why.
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
expect_rc direct 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --tls --password-file "$WORK/pw" --json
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
tls_direct | --remote 127.0.0.1:$SP --tls
tls_code   | --code $CODE --relay 127.0.0.1:$RP --tls
TABLE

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

# A target that refuses the password, and one that is down: usbip fails, the
# gateway says why.
GP=$(free_port)
start gw_wrong "$KELVARIN" gateway --remote "127.0.0.1:$SP" --tls --password-file "$WORK/wrong" --listen "127.0.0.1:$GP"
GW=$LAST_PID
wait_for gw_wrong "Press Ctrl-C"
expect_rc usbip_wrong 1 usbip --tcp-port "$GP" list -r 127.0.0.1
wait_for gw_wrong "Authentication rejected by server (invalid password)"
stop gw_wrong "$GW" TERM

CLOSED=$(free_port)
GP=$(free_port)
start gw_down "$KELVARIN" gateway --remote "127.0.0.1:$CLOSED" --listen "127.0.0.1:$GP"
GW=$LAST_PID
wait_for gw_down "Press Ctrl-C"
expect_rc usbip_down 1 usbip --tcp-port "$GP" list -r 127.0.0.1
wait_for gw_down "Could not connect to 127.0.0.1:$CLOSED"
stop gw_down "$GW" TERM

# A listen port already taken is a start failure with the usual hint.
expect_rc gw_taken 1 "$KELVARIN" gateway --remote "127.0.0.1:$SP" --listen "127.0.0.1:$SP"
contains gw_taken err "cannot start the gateway"

stop server "$SERVER" TERM
stop server2 "$SERVER2" TERM
finish
