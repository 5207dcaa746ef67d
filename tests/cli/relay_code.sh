#!/usr/bin/env bash
# kelvarin relay, serve --relay and list --code on loopback: the server prints
# its pairing code, a client lists the same devices by code as directly, the
# relay shows the code and its client count on SIGUSR1, and both stop cleanly;
# a relay whose output pipe closed keeps serving; --max-registrations bounds
# the registrations, and an address guessing codes is told once.
source "$(dirname "$0")/lib.sh"
unset KELVARIN_PASSWORD
printf 'relay-test-pw\n' > "$WORK/pw"

RP=$(free_port)
start relay "$KELVARIN" relay --port "$RP"
RELAY=$LAST_PID
wait_for relay "Relay listening on port $RP"

expect_rc relay_port_taken 1 "$KELVARIN" relay --port "$RP"
contains relay_port_taken err "bind() failed on port $RP"
contains relay_port_taken err "hint: address already in use"
# No relay there: for a client and for a registering server alike.
CLOSED=$(free_port)
expect_rc relay_refused 1 "$KELVARIN" list --code ABC234 --relay "127.0.0.1:$CLOSED" --password-file "$WORK/pw"
contains relay_refused err "is the relay running on 127.0.0.1:$CLOSED?"
expect_rc register_refused 1 "$KELVARIN" serve --port "$(free_port)" --relay "127.0.0.1:$CLOSED"
contains register_refused err "is the relay running on 127.0.0.1:$CLOSED?"

# Before any registration the relay has no codes.
kill -USR1 "$RELAY"
wait_for relay "No active pairing codes."

SP=$(free_port)
start server "$KELVARIN" serve --port "$SP" --share-all --relay "127.0.0.1:$RP" --password-file "$WORK/pw"
SERVER=$LAST_PID
wait_for server "Press Ctrl-C"
CODE=$(sed -n 's/^Pairing code: \([A-Za-z0-9]*\)$/\1/p' "$WORK/server.out")
[[ "$CODE" =~ ^[A-Za-z0-9]{6}$ ]] && ok "the server prints a six-character pairing code" || bad "pairing code '$CODE'"

expect_rc direct 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --password-file "$WORK/pw" --json
expect_rc by_code 0 "$KELVARIN" list --code "$CODE" --relay "127.0.0.1:$RP" --password-file "$WORK/pw" --json
json_equal "$WORK/direct.out" "$WORK/by_code.out" && ok "the list by code is the direct list" \
  || bad "by code: $(out by_code) direct: $(out direct)"
[ "$(json_busids "$WORK/by_code.out" | wc -l)" -ge 1 ] || bad "nothing listed by code"

expect_rc by_code_table 0 "$KELVARIN" list --code "$CODE" --relay "127.0.0.1:$RP" --password-file "$WORK/pw"
contains by_code_table out "VID:PID"

# Codes typed in lower case are taken in upper case.
expect_rc by_code_lower 0 "$KELVARIN" list --code "${CODE,,}" --relay "127.0.0.1:$RP" --password-file "$WORK/pw" --json
json_equal "$WORK/direct.out" "$WORK/by_code_lower.out" && ok "a lower-case code lists the same" || bad "lower-case code"

expect_rc unknown_code 1 "$KELVARIN" list --code ZZZZZZ --relay "127.0.0.1:$RP" --password-file "$WORK/pw"
contains unknown_code err "Relay returned: ERROR Code not found"
expect_rc code_no_password 1 "$KELVARIN" list --code "$CODE" --relay "127.0.0.1:$RP"
contains code_no_password err "Server requires password authentication but none was provided"

# Four pairings reached the server: three listings and the one without a password.
kill -USR1 "$RELAY"
if wait_for relay "$CODE" 10 && grep -Eq "^$CODE +4\$" "$WORK/relay.out"; then ok "SIGUSR1 shows the code with 4 clients"; else
  bad "relay code table: $(out relay)"; fi

# A relay restart: the server registers again on its own and prints the new
# code, which lists the same devices.
stop relay "$RELAY" INT
contains relay out "Stopping the relay"
wait_for server "Lost the relay at 127.0.0.1:$RP; registering again..." 10
start relay2 "$KELVARIN" relay --port "$RP"
RELAY=$LAST_PID
wait_for relay2 "Relay listening on port $RP"
for ((i = 0; i < 100; i++)); do
  [ "$(grep -c '^Pairing code: ' "$WORK/server.out")" -ge 2 ] && break
  sleep 0.1
done
CODE2=$(sed -n 's/^Pairing code: \([A-Za-z0-9]*\)$/\1/p' "$WORK/server.out" | sed -n 2p)
[[ "$CODE2" =~ ^[A-Za-z0-9]{6}$ ]] && ok "after the relay's restart the server prints its new code" \
  || bad "no second pairing code: $(out server)"
expect_rc by_new_code 0 "$KELVARIN" list --code "$CODE2" --relay "127.0.0.1:$RP" --password-file "$WORK/pw" --json
json_equal "$WORK/direct.out" "$WORK/by_new_code.out" && ok "the new code lists the same" \
  || bad "by the new code: $(out by_new_code)"

stop server "$SERVER" TERM
# The server's stop ends its registration: the code leaves the relay's list.
for ((i = 0; i < 50; i++)); do
  kill -USR1 "$RELAY"; sleep 0.1
  grep -q 'No active pairing codes.' "$WORK/relay2.out" && break
done
grep -q 'No active pairing codes.' "$WORK/relay2.out" && ok "the code is gone once the server stopped" \
  || bad "code still listed: $(out relay2)"
stop relay2 "$RELAY" INT
contains relay2 out "Stopping the relay"

# A reader that goes away costs the relay its output, not its life: piped into
# head -1, it still answers after SIGUSR1 wrote into the closed pipe, and
# stops cleanly.
mkfifo "$WORK/pipe"
head -n1 <"$WORK/pipe" >"$WORK/head.out" &
HEAD=$!
PIDS+=("$HEAD")
RP2=$(free_port)
"$KELVARIN" relay --port "$RP2" >"$WORK/pipe" 2>"$WORK/piped.err" </dev/null &
PIPED=$!
PIDS+=("$PIPED")
for ((i = 0; i < 100; i++)); do alive "$HEAD" || break; sleep 0.1; done
contains head out "Relay listening on port $RP2"
kill -USR1 "$PIPED"
# Taken once it is no longer pending; the write follows at once.
for ((i = 0; i < 100; i++)); do
  pending=$(awk '/^ShdPnd:/ { print $2 }' "/proc/$PIPED/status" 2>/dev/null) || break
  (( (16#${pending:-0} & (1 << 9)) == 0 )) && break
  sleep 0.1
done
expect_rc piped_answers 1 "$KELVARIN" list --code ZZZZZZ --relay "127.0.0.1:$RP2" --password-file "$WORK/pw"
contains piped_answers err "Relay returned: ERROR Code not found"
if alive "$PIPED"; then stop piped "$PIPED" TERM; else
  bad "the piped relay died after SIGUSR1"; sed 's/^/  | /' "$WORK/piped.err" >&2; fi

# One registration at most: the second is refused. One bridge per client
# address: a pairing holds it from its CONNECT, so the next is busy. Unknown
# codes from one address past its bucket: the relay says once that it limits
# the address.
RP3=$(free_port)
start limited "$KELVARIN" relay --port "$RP3" --max-registrations 1 --max-per-address 1 \
  --max-bridges-per-address 1
LIMITED=$LAST_PID
wait_for limited "Relay listening on port $RP3"
exec 5<>"/dev/tcp/127.0.0.1/$RP3"
printf 'REGISTER \n' >&5
read -r -t 5 first <&5 || true
[[ "$first" =~ ^CODE\ [A-Za-z0-9]{6}$ ]] && ok "the first registration gets a code" || bad "first: '$first'"
exec 6<>"/dev/tcp/127.0.0.1/$RP3"
printf 'REGISTER \n' >&6
read -r -t 5 second <&6 || true
[ "$second" = "ERROR Relay capacity reached" ] && ok "the second registration is refused" \
  || bad "second: '$second'"
exec 7<>"/dev/tcp/127.0.0.1/$RP3"
printf 'CONNECT %s\n' "${first#CODE }" >&7
read -r -t 5 dispatch <&5 || true
[[ "$dispatch" =~ ^DISPATCH\  ]] && ok "the first pairing is dispatched" || bad "dispatch: '$dispatch'"
exec 8<>"/dev/tcp/127.0.0.1/$RP3"
printf 'CONNECT %s\n' "${first#CODE }" >&8
read -r -t 5 busy <&8 || true
[ "$busy" = "ERROR Relay busy" ] && ok "a second bridge from the address is busy" || bad "busy: '$busy'"
exec 5>&- 6>&- 7>&- 8>&-
# Guesses go on until the line comes (the bucket refills while they run).
for ((i = 0; i < 40; i++)); do
  run guess "$KELVARIN" list --code ZZZZZZ --relay "127.0.0.1:$RP3" --password-file "$WORK/pw"
  grep -q '^Limiting pairing-code guesses' "$WORK/limited.out" && break
done
contains guess err "Relay returned: ERROR Code not found"
wait_for limited "Limiting pairing-code guesses from 127.0.0.1 (" 10 \
  && ok "the relay tells the address it limits" || bad "no limit line: $(out limited)"
[ "$(grep -c '^Limiting pairing-code guesses' "$WORK/limited.out")" -eq 1 ] && ok "told once" \
  || bad "told more than once: $(out limited)"
stop limited "$LIMITED" INT

finish
