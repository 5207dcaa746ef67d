#!/usr/bin/env bash
# kelvarin serve and the client commands on loopback: a server whose password
# comes from KELVARIN_PASSWORD, clients with it from the environment and from
# --password-file, the refusals and the hints added to them, a TLS server, and
# that no password is ever printed or put on a command line.
source "$(dirname "$0")/lib.sh"
PW=env-secret-4711
FILE_PW=file-secret-0815
unset KELVARIN_PASSWORD

"$KELVARIN" list --json > "$WORK/local.json"
# --share-all shares everything but hubs.
python3 -c 'import json,sys; [print(d["busid"]) for d in json.load(open(sys.argv[1])) if d["class"] != "hub"]' \
  "$WORK/local.json" > "$WORK/want_busids"
[ -s "$WORK/want_busids" ] || bad "no shareable device on the sample bus"

SP=$(free_port)
KELVARIN_PASSWORD=$PW start server "$KELVARIN" serve --port "$SP" --share-all
SERVER=$LAST_PID
wait_for server "Press Ctrl-C"
contains server out "password required"
if tr '\0' ' ' < "/proc/$SERVER/cmdline" | grep -F "$PW" >/dev/null; then bad "the password is on the server's command line"; else
  ok "the server's command line holds no password"; fi

# The same list, whichever way the password arrives.
printf '%s\n' "$PW" > "$WORK/pw_lf"
printf '%s\r\n' "$PW" > "$WORK/pw_crlf"
KELVARIN_PASSWORD=$PW expect_rc remote_env 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --json
expect_rc remote_file 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --json --password-file "$WORK/pw_lf"
expect_rc remote_crlf 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --json --password-file "$WORK/pw_crlf"
# The file wins over the environment.
KELVARIN_PASSWORD=wrong expect_rc remote_file_first 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --json \
  --password-file "$WORK/pw_lf"
for name in remote_env remote_file remote_crlf remote_file_first; do
  if [ "$(json_busids "$WORK/$name.out")" = "$(cat "$WORK/want_busids")" ]; then ok "$name lists the shared devices"; else
    bad "$name lists $(out $name)"; fi
done

KELVARIN_PASSWORD=$PW expect_rc remote_table 0 "$KELVARIN" list --remote "127.0.0.1:$SP"
contains remote_table out "VID:PID"
contains remote_table out "$(head -n1 "$WORK/want_busids")"

# The devices of class 0 (keyboard, flash drive, headset) are named by their
# first interface remotely as locally.
python3 - "$WORK/local.json" "$WORK/remote_env.out" <<'PY' && ok "remote classes are the local ones" || bad "remote classes: $(out remote_env)"
import json, sys
local = {d["busid"]: d["class"] for d in json.load(open(sys.argv[1]))}
remote = {d["busid"]: d["class"] for d in json.load(open(sys.argv[2]))}
want = {"1-1.2": "hid", "1-3": "mass-storage", "1-1.1.3": "audio"}
assert {b: local[b] for b in want} == want, local
assert {b: remote[b] for b in want} == want, remote
PY

first=$(head -n1 "$WORK/want_busids")
KELVARIN_PASSWORD=$PW expect_rc remote_info 0 "$KELVARIN" info "$first" --remote "127.0.0.1:$SP" --json
python3 - "$WORK/remote_env.out" "$WORK/remote_info.out" "$first" <<'PY' && ok "info --remote is the list's object" || bad "info --remote: $(out remote_info)"
import json, sys
listed = next(d for d in json.load(open(sys.argv[1])) if d["busid"] == sys.argv[3])
assert json.load(open(sys.argv[2])) == listed
PY

# Refusals: exit 1 with the library's reason.
printf 'not-it\n' > "$WORK/pw_wrong"
: > "$WORK/pw_empty"
expect_rc no_password 1 "$KELVARIN" list --remote "127.0.0.1:$SP"
contains no_password err "Server requires password authentication but none was provided"
KELVARIN_PASSWORD=not-it expect_rc wrong_env 1 "$KELVARIN" list --remote "127.0.0.1:$SP"
contains wrong_env err "Authentication rejected by server (invalid password)"
expect_rc wrong_file 1 "$KELVARIN" info "$first" --remote "127.0.0.1:$SP" --password-file "$WORK/pw_wrong"
contains wrong_file err "Authentication rejected by server (invalid password)"
expect_rc empty_file 1 "$KELVARIN" list --remote "127.0.0.1:$SP" --password-file "$WORK/pw_empty"
contains empty_file err "is empty"
expect_rc missing_file 1 "$KELVARIN" list --remote "127.0.0.1:$SP" --password-file "$WORK/nope"
contains missing_file err "cannot read password file"
KELVARIN_PASSWORD=$PW expect_rc unknown_busid 1 "$KELVARIN" info 7-77 --remote "127.0.0.1:$SP"
contains unknown_busid err "Remote device with busid '7-77' not found"
CLOSED=$(free_port)
expect_rc refused 1 "$KELVARIN" list --remote "127.0.0.1:$CLOSED" --timeout 2000
contains refused err "127.0.0.1:$CLOSED"
contains refused err "hint: connection refused (or the host is unreachable): is the server running on 127.0.0.1:$CLOSED?"
# A TLS client at a plain server: mbedTLS's code, and what it means.
KELVARIN_PASSWORD=$PW expect_rc tls_at_plain 1 "$KELVARIN" list --remote "127.0.0.1:$SP" --tls
contains tls_at_plain err "TLS client handshake failed: -0x7200"
contains tls_at_plain err "hint: the server does not speak TLS (try without --tls)"

# SIGUSR1 shows the shared table again.
kill -USR1 "$SERVER"
for ((i = 0; i < 100; i++)); do [ "$(grep -c '^BUSID' "$WORK/server.out")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c '^BUSID' "$WORK/server.out")" -ge 2 ] && ok "SIGUSR1 shows the shared devices" || bad "no table after SIGUSR1"

# A second server on the same port, or one sharing a device that is not
# there, fails with the library's reason before serving anything.
KELVARIN_PASSWORD=$PW expect_rc port_taken 1 "$KELVARIN" serve --port "$SP"
contains port_taken err "bind() failed on port $SP"
contains port_taken err "hint: address already in use"
KELVARIN_PASSWORD=$PW expect_rc share_unknown 1 "$KELVARIN" serve --port "$(free_port)" --share 9-99
contains share_unknown err "Device '9-99' not found locally to share"

# Password guessing: beyond ten failures the server makes the address take
# turns, and says so once.
for ((i = 0; i < 14; i++)); do
  KELVARIN_PASSWORD=not-it "$KELVARIN" list --remote "127.0.0.1:$SP" >/dev/null 2>&1 || true
  grep -q '^Limiting password attempts from 127.0.0.1 ' "$WORK/server.out" && break
done
wait_for server "Limiting password attempts from 127.0.0.1 (" 5
[ "$(grep -c '^Limiting password attempts from 127.0.0.1 ' "$WORK/server.out")" -eq 1 ] \
  && ok "the server tells once that it limits 127.0.0.1" || bad "limit lines: $(out server)"

stop server "$SERVER" TERM
contains server out "Stopping the server"

# A TLS server with its password from a file; a plain client cannot talk to it.
printf '%s\n' "$FILE_PW" > "$WORK/tls_pw"
SP2=$(free_port)
start tls_server "$KELVARIN" serve --port "$SP2" --tls --password-file "$WORK/tls_pw" --share "$first"
TLS_SERVER=$LAST_PID
wait_for tls_server "Press Ctrl-C" 60
contains tls_server out "takes a moment"
contains tls_server out "TLS, password required"
expect_rc tls_list 0 "$KELVARIN" list --remote "127.0.0.1:$SP2" --tls --password-file "$WORK/tls_pw" --json
[ "$(json_busids "$WORK/tls_list.out")" = "$first" ] && ok "TLS list shows the one shared device" || bad "TLS list: $(out tls_list)"
expect_rc tls_plain 1 "$KELVARIN" list --remote "127.0.0.1:$SP2" --password-file "$WORK/tls_pw" --timeout 1500
contains tls_plain err "Timed out after 1s connecting to 127.0.0.1:$SP2"
contains tls_plain err "hint: is it a TLS server? try --tls"
stop tls_server "$TLS_SERVER" INT

# No password, from any source, ever reached an output.
for f in "$WORK"/*.out "$WORK"/*.err; do
  if grep -qF -e "$PW" -e "$FILE_PW" "$f"; then bad "$(basename "$f") shows a password"; fi
done
ok "no output shows a password"

finish
