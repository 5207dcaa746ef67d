#!/usr/bin/env bash
# kelvarin and TLS identities: `serve --tls --identity DIR` makes a key and
# certificate on first use (mode 600) and keeps its fingerprint across
# restarts; clients record a server's fingerprint on first contact, accept it
# later, refuse a changed one loudly, and take --fingerprint; TLS through a
# relay by code.
source "$(dirname "$0")/lib.sh"
unset KELVARIN_PASSWORD
ID="$WORK/identity"
KNOWN="$XDG_CONFIG_HOME/kelvarin/known_hosts"

SP=$(free_port)
start server "$KELVARIN" serve --port "$SP" --tls --identity "$ID" --share-all
wait_for server "Press Ctrl-C" 60
contains server out "Made a new TLS identity in $ID"
FP=$(sed -n 's/^TLS fingerprint: \([0-9a-f]\{64\}\)$/\1/p' "$WORK/server.out")
[ -n "$FP" ] && ok "serve prints the TLS fingerprint" || bad "no fingerprint line: $(out server)"
[ "$(stat -c %a "$ID/key.pem") $(stat -c %a "$ID/cert.pem") $(stat -c %a "$ID")" = "600 600 700" ] &&
  ok "identity files are private" || bad "modes: $(stat -c '%n %a' "$ID" "$ID"/*)"
stop server "$LAST_PID" INT

# The same identity, the same fingerprint, after a restart.
start server2 "$KELVARIN" serve --port "$SP" --tls --identity "$ID" --share-all
SERVER=$LAST_PID
wait_for server2 "Press Ctrl-C" 60
lacks server2 out "Made a new TLS identity"
contains server2 out "TLS fingerprint: $FP"

expect_rc first_contact 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --tls --json
contains first_contact err "first TLS contact with 127.0.0.1:$SP: recorded its fingerprint $FP"
grep -qx "127.0.0.1:$SP $FP" "$KNOWN" && ok "known_hosts holds the server" || bad "known_hosts: $(cat "$KNOWN")"
expect_rc known 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --tls --json
lacks known err "first TLS contact"
expect_rc pinned 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --tls --fingerprint "$FP" --json
expect_rc wrong_pin 1 "$KELVARIN" list --remote "127.0.0.1:$SP" --tls \
  --fingerprint 0000000000000000000000000000000000000000000000000000000000000000
contains wrong_pin err "does not match the pinned fingerprint"
stop server2 "$SERVER" INT

# Another identity behind the same address: refused loudly, with the way out.
start server3 "$KELVARIN" serve --port "$SP" --tls --identity "$WORK/other" --share-all
SERVER=$LAST_PID
wait_for server3 "Press Ctrl-C" 60
expect_rc changed 1 "$KELVARIN" list --remote "127.0.0.1:$SP" --tls
contains changed err "THE TLS FINGERPRINT OF 127.0.0.1:$SP HAS CHANGED"
contains changed err "recorded: $FP"
contains changed err "deleting line 1 of $KNOWN"

# TLS through a relay, by code.
RP=$(free_port)
start relay "$KELVARIN" relay --port "$RP"
RELAY=$LAST_PID
wait_for relay "Press Ctrl-C"
stop server3 "$SERVER" INT
start coded "$KELVARIN" serve --port "$SP" --tls --identity "$ID" --share-all --relay "127.0.0.1:$RP"
SERVER=$LAST_PID
wait_for coded "Press Ctrl-C" 60
CODE=$(sed -n 's/^Pairing code: //p' "$WORK/coded.out")
[ -n "$CODE" ] && ok "a TLS server registers with a relay" || bad "no pairing code: $(out coded)"
expect_rc by_code 0 "$KELVARIN" list --code "$CODE" --relay "127.0.0.1:$RP" --tls --json
contains by_code err "first TLS contact with $CODE@127.0.0.1:$RP"
json_equal "$WORK/by_code.out" "$WORK/first_contact.out" && ok "the same devices by code" || bad "by code: $(out by_code)"
stop coded "$SERVER" INT
stop relay "$RELAY" INT
finish
