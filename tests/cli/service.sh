#!/usr/bin/env bash
# serve and relay as services: --listen over IPv4, IPv6 and dual-stack
# loopback, directly and by code; a configuration file giving what the same
# command line gives, its refusals (a password key, an unknown key) and the
# command line winning over it; one line per event under a service manager;
# SIGHUP re-reading the shared devices (serve) or ignored (relay).
source "$(dirname "$0")/lib.sh"
unset KELVARIN_PASSWORD JOURNAL_STREAM INVOCATION_ID
EXAMPLE_CONF=$(dirname "$0")/../../examples/kelvarin.conf
printf 'svc-test-pw\n' > "$WORK/pw"

# wait_count NAME TEXT N: waits (10 s at most) until $WORK/NAME.out holds N
# lines with TEXT.
wait_count() {
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(grep -cF -- "$2" "$WORK/$1.out")" -ge "$3" ] && return 0
    sleep 0.1
  done
  return 1
}

# listed_by NAME BUSIDS...: the JSON list in $WORK/NAME.out holds exactly BUSIDS.
listed_by() {
  local name=$1; shift
  if [ "$(json_busids "$WORK/$name.out" | sort | tr '\n' ' ')" = "$(printf '%s\n' "$@" | sort | tr '\n' ' ')" ]; then
    ok "$name lists $*"; else bad "$name lists $(out "$name"), expected $*"; fi
}

# --- IPv6: a dual-stack relay and servers on ::, ::1 and 127.0.0.1 ----------
RP=$(free_port)
start relay "$KELVARIN" relay --port "$RP" --listen "::"
RELAY=$LAST_PID
wait_for relay "Relay listening on port $RP at ::."

SP=$(free_port)
start dual "$KELVARIN" serve --port "$SP" --listen "[::]" --share 1-3 --password-file "$WORK/pw" \
  --relay "[::1]:$RP"
DUAL=$LAST_PID
wait_for dual "Press Ctrl-C"
contains dual out "Serving on port $SP at :: (no TLS, password required)."
CODE=$(sed -n 's/^Pairing code: \([A-Za-z0-9]*\)$/\1/p' "$WORK/dual.out")
for host in 127.0.0.1 "[::1]"; do
  expect_rc "dual_direct_$host" 0 "$KELVARIN" list --remote "$host:$SP" --password-file "$WORK/pw" --json
  listed_by "dual_direct_$host" 1-3
  expect_rc "dual_code_$host" 0 "$KELVARIN" list --code "$CODE" --relay "$host:$RP" --password-file "$WORK/pw" --json
  listed_by "dual_code_$host" 1-3
done
stop dual "$DUAL" TERM

# Loopback of one family only: the other family is refused.
while read -r listen reached refused; do
  SP=$(free_port)
  start "only_$listen" "$KELVARIN" serve --port "$SP" --listen "$listen" --share 1-1.4 --password-file "$WORK/pw" \
    --relay "$reached:$RP"
  PID=$LAST_PID
  wait_for "only_$listen" "Press Ctrl-C"
  CODE=$(sed -n 's/^Pairing code: \([A-Za-z0-9]*\)$/\1/p' "$WORK/only_$listen.out")
  expect_rc "only_${listen}_direct" 0 "$KELVARIN" list --remote "$reached:$SP" --password-file "$WORK/pw" --json
  listed_by "only_${listen}_direct" 1-1.4
  expect_rc "only_${listen}_code" 0 "$KELVARIN" list --code "$CODE" --relay "$reached:$RP" --password-file "$WORK/pw" --json
  listed_by "only_${listen}_code" 1-1.4
  expect_rc "only_${listen}_other" 1 "$KELVARIN" list --remote "$refused:$SP" --password-file "$WORK/pw" --timeout 2000
  contains "only_${listen}_other" err "is the server running on $refused:$SP?"
  stop "only_$listen" "$PID" TERM
done <<'TABLE'
::1       [::1]     127.0.0.1
127.0.0.1 127.0.0.1 [::1]
TABLE
stop relay "$RELAY" INT

# An address no interface has (TEST-NET-1), and one that is no address.
expect_rc listen_absent 1 "$KELVARIN" relay --port "$(free_port)" --listen 192.0.2.1
contains listen_absent err "bind() failed on port"
contains listen_absent err "hint: no local interface has the address 192.0.2.1"
expect_rc listen_name 2 "$KELVARIN" serve --listen localhost
contains listen_name err "'localhost' is not a numeric IPv4 or IPv6 address"

# --- A configuration file gives what the command line gives ----------------
SP=$(free_port)
RP=$(free_port)
cat > "$WORK/k.conf" <<EOF
# the same as the command line below
[serve]
port = $SP
listen = "::1"
share = ["1-3", "1-1.2"]
password-file = "$WORK/pw"
json = true
[relay]
port = $RP
listen = "::1"
json = true
EOF
start conf_relay "$KELVARIN" relay --config "$WORK/k.conf"
CONF_RELAY=$LAST_PID
wait_for conf_relay "Relay listening on port $RP at ::1."
# --config before the subcommand works too.
start conf_serve "$KELVARIN" --config "$WORK/k.conf" serve --relay "[::1]:$RP"
CONF_SERVE=$LAST_PID
wait_for conf_serve "Press Ctrl-C"
CODE=$(sed -n 's/^Pairing code: \([A-Za-z0-9]*\)$/\1/p' "$WORK/conf_serve.out")
expect_rc conf_direct 0 "$KELVARIN" list --remote "[::1]:$SP" --password-file "$WORK/pw" --json
expect_rc conf_code 0 "$KELVARIN" list --code "$CODE" --relay "[::1]:$RP" --password-file "$WORK/pw" --json
kill -USR1 "$CONF_RELAY"
wait_for conf_relay "\"code\":\"$CODE\""
sed -n '1,/Press Ctrl-C/p' "$WORK/conf_serve.out" | sed "s/$CODE/CODE/g" > "$WORK/conf_serve.head"
stop conf_serve "$CONF_SERVE" TERM
stop conf_relay "$CONF_RELAY" TERM

start cli_relay "$KELVARIN" relay --port "$RP" --listen ::1 --json
CLI_RELAY=$LAST_PID
wait_for cli_relay "Relay listening on port $RP at ::1."
start cli_serve "$KELVARIN" serve --port "$SP" --listen ::1 --share 1-3 --share 1-1.2 \
  --password-file "$WORK/pw" --json --relay "[::1]:$RP"
CLI_SERVE=$LAST_PID
wait_for cli_serve "Press Ctrl-C"
CODE=$(sed -n 's/^Pairing code: \([A-Za-z0-9]*\)$/\1/p' "$WORK/cli_serve.out")
expect_rc cli_direct 0 "$KELVARIN" list --remote "[::1]:$SP" --password-file "$WORK/pw" --json
expect_rc cli_code 0 "$KELVARIN" list --code "$CODE" --relay "[::1]:$RP" --password-file "$WORK/pw" --json
kill -USR1 "$CLI_RELAY"
wait_for cli_relay "\"code\":\"$CODE\""
sed -n '1,/Press Ctrl-C/p' "$WORK/cli_serve.out" | sed "s/$CODE/CODE/g" > "$WORK/cli_serve.head"
stop cli_serve "$CLI_SERVE" TERM
stop cli_relay "$CLI_RELAY" TERM

listed_by conf_direct 1-3 1-1.2
json_equal "$WORK/conf_direct.out" "$WORK/cli_direct.out" && ok "the file's server lists what the command line's does" \
  || bad "file: $(out conf_direct) command line: $(out cli_direct)"
json_equal "$WORK/conf_code.out" "$WORK/cli_code.out" && ok "by code too" || bad "by code: $(out conf_code) / $(out cli_code)"
cmp -s "$WORK/conf_serve.head" "$WORK/cli_serve.head" && ok "serve prints the same from the file as from the command line" \
  || bad "serve output differs: $(diff "$WORK/conf_serve.head" "$WORK/cli_serve.head")"
# The same, but for the process id and the code.
same_relay() { sed -e 's/-USR1 [0-9]*/-USR1 PID/' -e 's/"code":"[A-Z0-9]*"/"code":"CODE"/' "$WORK/$1.out"; }
[ "$(same_relay conf_relay)" = "$(same_relay cli_relay)" ] \
  && ok "relay prints the same" \
  || bad "relay output differs"

# The command line wins over the file; the example file parses.
P2=$(free_port)
start override "$KELVARIN" relay --config "$WORK/k.conf" --port "$P2" --listen 127.0.0.1
OVERRIDE=$LAST_PID
wait_for override "Relay listening on port $P2 at 127.0.0.1."
stop override "$OVERRIDE" TERM
P3=$(free_port)
start example "$KELVARIN" relay --config "$EXAMPLE_CONF" --port "$P3" --listen 127.0.0.1
EXAMPLE=$LAST_PID
wait_for example "Relay listening on port $P3 at 127.0.0.1."
stop example "$EXAMPLE" TERM

# Refusals: exit 2, nothing started.
printf '[serve]\npassword = "secret"\n' > "$WORK/pw.conf"
printf '[serve]\nshar = ["1-3"]\n' > "$WORK/typo.conf"
printf '[relay]\nport = "many"\n' > "$WORK/word.conf"
printf '[serve]\nshare = ["1-3"]\nshare-all = true\n' > "$WORK/both.conf"
while read -r name file text; do
  expect_rc "conf_$name" 2 "$KELVARIN" relay --config "$file"
  contains "conf_$name" err "$text"
  [ -s "$WORK/conf_$name.out" ] && bad "conf_$name printed on stdout"
done <<TABLE
password $WORK/pw.conf   passwords never go in a configuration file
typo     $WORK/typo.conf serve.shar
word     $WORK/word.conf --port
missing  $WORK/nope.conf nope.conf
TABLE
expect_rc conf_both 2 "$KELVARIN" serve --config "$WORK/both.conf"
contains conf_both err "--share"
lacks conf_password err "secret"

# --- Under a service manager: one line per event; SIGHUP ---------------------
SP=$(free_port)
printf '[serve]\nport = %s\nshare = ["1-3"]\npassword-file = "%s"\n' "$SP" "$WORK/pw" > "$WORK/svc.conf"
INVOCATION_ID=test start svc "$KELVARIN" serve --config "$WORK/svc.conf"
SVC=$LAST_PID
wait_for svc "Shared devices: 1-3 0781:5583 SanDisk Ultra Fit (super, mass-storage)"
lacks svc out "Press Ctrl-C"
lacks svc out "BUSID"

# The file now shares two devices; the server takes them on SIGHUP.
printf '[serve]\nport = %s\nshare = ["1-3", "1-1.2"]\npassword-file = "%s"\n' "$SP" "$WORK/pw" > "$WORK/svc.conf"
kill -HUP "$SVC"
wait_for svc "Reloaded: sharing 1-3, 1-1.2."
expect_rc svc_two 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --password-file "$WORK/pw" --json
listed_by svc_two 1-3 1-1.2
# An absent device is reported and the rest shared; a port change waits.
printf '[serve]\nport = %s\nshare = ["1-1.4", "9-9"]\npassword-file = "%s"\n' "$(free_port)" "$WORK/pw" > "$WORK/svc.conf"
kill -HUP "$SVC"
wait_for svc "Reloaded: sharing 1-1.4."
contains svc err "Reload: cannot share 9-9: Device '9-9' not found locally to share"
contains svc err "take effect at the next start"
expect_rc svc_moved 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --password-file "$WORK/pw" --json
listed_by svc_moved 1-1.4
# A file that no longer parses changes nothing.
printf '[serve]\nbogus = 1\n' > "$WORK/svc.conf"
kill -HUP "$SVC"
for ((i = 0; i < 100; i++)); do grep -qF "Reload failed" "$WORK/svc.err" && break; sleep 0.1; done
contains svc err "Reload failed, the shared devices stay as they were"
expect_rc svc_kept 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --password-file "$WORK/pw" --json
listed_by svc_kept 1-1.4
kill -USR1 "$SVC"
wait_count svc "Shared devices: 1-1.4 046d:0825" 1 && ok "SIGUSR1 logs one line" || bad "no line after SIGUSR1: $(out svc)"
# A failure under a service manager (its port taken by the server): one
# line, exit 1.
JOURNAL_STREAM=8:9 expect_rc svc_taken 1 "$KELVARIN" relay --port "$SP" --listen 127.0.0.1
[ "$(wc -l < "$WORK/svc_taken.err")" -eq 1 ] && ok "the failure is one line" || bad "failure lines: $(err svc_taken)"
contains svc_taken err "(hint: address already in use"
stop svc "$SVC" TERM
# Every line of the service's output is a whole event of its own.
if grep -qvE '^(Serving on|Shared devices:|Reloaded:|Stopping the server)' "$WORK/svc.out"; then
  bad "unexpected service output: $(out svc)"; else ok "each service line is one event"; fi


# A relay that goes away and comes back: the server registers again by
# itself and logs the new code, one line per event.
RP=$(free_port)
start lost_relay "$KELVARIN" relay --port "$RP"
LOST_RELAY=$LAST_PID
wait_for lost_relay "Relay listening on port $RP"
INVOCATION_ID=test start lost "$KELVARIN" serve --port "$(free_port)" --share 1-3 --relay "127.0.0.1:$RP"
LOST=$LAST_PID
wait_for lost "Pairing code: "
stop lost_relay "$LOST_RELAY" TERM
wait_for lost "Lost the relay at 127.0.0.1:$RP; registering again"
start back_relay "$KELVARIN" relay --port "$RP"
BACK_RELAY=$LAST_PID
for ((i = 0; i < 200; i++)); do [ "$(grep -c "^Pairing code: " "$WORK/lost.out")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c '^Pairing code: .* (at relay 127.0.0.1:'"$RP"')$' "$WORK/lost.out")" -eq 2 ] \
  && ok "the server registers again and logs its new code in one line" || bad "lost: $(out lost)"
alive "$LOST" && ok "the server keeps running through a relay restart" || bad "the server ended"
stop lost "$LOST" TERM
stop back_relay "$BACK_RELAY" TERM

# The relay ignores SIGHUP and keeps serving.
RP=$(free_port)
INVOCATION_ID=test start svc_relay "$KELVARIN" relay --port "$RP"
SVC_RELAY=$LAST_PID
wait_for svc_relay "Relay listening on port $RP."
kill -HUP "$SVC_RELAY"
wait_for svc_relay "Ignoring SIGHUP"
kill -USR1 "$SVC_RELAY"
wait_for svc_relay "Active pairing codes: none"
stop svc_relay "$SVC_RELAY" TERM

finish
