#!/usr/bin/env bash
# kelvarin's command line: help on every subcommand exits 0 on stdout; every
# kind of wrong usage exits 2 with the reason on stderr and nothing on stdout;
# the Linux usbip tool's short options do what their long forms do.
source "$(dirname "$0")/lib.sh"

expect_rc help 0 "$KELVARIN" --help
for word in list info serve relay gateway attach port detach --config; do contains help out "$word"; done
expect_rc version 0 "$KELVARIN" --version
contains version out "USB/IP protocol 0x0111"

# Each subcommand's help names its own options.
while read -r sub options; do
  expect_rc "help_$sub" 0 "$KELVARIN" "$sub" --help
  for o in $options; do contains "help_$sub" out "$o"; done
done <<'TABLE'
list --remote --code --relay --tls --fingerprint --password-file --ask-password --timeout --json
info BUSID --remote --tls --fingerprint --password-file --timeout --json
serve --port --listen --tls --identity --traffic --password-file --ask-password --share --share-all --relay --config
relay --port --listen --json --config
gateway --remote --code --relay --tls --fingerprint --password-file --listen --timeout
attach BUSID --remote --code --relay --tls --fingerprint --persist --password-file --vhci
port --vhci --json
detach PORT --vhci
TABLE

# name | arguments (word-split) | text the error must show
while IFS='|' read -r name args text; do
  name=$(echo $name)
  # shellcheck disable=SC2086
  expect_rc "usage_$name" 2 "$KELVARIN" $args
  [ -s "$WORK/usage_$name.out" ] && bad "usage_$name printed on stdout"
  contains "usage_$name" err "$(echo $text)"
done <<'TABLE'
no_subcommand      |                                           | subcommand
unknown_subcommand | frobnicate                                | frobnicate
unknown_option     | list --bogus                              | --bogus
missing_busid      | info                                      | BUSID
port_too_big       | list --remote 127.0.0.1:70000             | 127.0.0.1:70000
port_missing       | list --remote 127.0.0.1:                  | 127.0.0.1:
port_not_number    | list --remote host:http                   | host:http
code_without_relay | list --code ABC123                        | --relay
relay_without_code | list --relay 127.0.0.1                    | --code
code_and_remote    | list --code A --relay r --remote h        | --remote
tls_without_remote | list --tls                                | --remote
fingerprint_no_tls | list --remote h --fingerprint 9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b | --tls
gw_print_no_tls    | gateway --remote h --fingerprint 9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b | --tls
fingerprint_short  | list --remote h --tls --fingerprint ab    | 'ab' is not a fingerprint
fingerprint_letter | info 1-1 --remote h --tls --fingerprint 9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6g | is not a fingerprint
fingerprint_colons | gateway --remote h --tls --fingerprint 9a:6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a:6b | is not a fingerprint
fingerprint_extra  | attach 1-1 --remote h --tls --fingerprint 9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b9a6b00 | is not a fingerprint
identity_no_tls    | serve --identity /tmp                     | --tls
password_for_local | list --password-file /dev/null            | --password-file
timeout_zero       | list --remote h --timeout 0               | --timeout
serve_port_zero    | serve --port 0                            | --port
serve_port_big     | serve --port 65536                        | --port
share_and_all      | serve --share 1-1 --share-all             | --share
gateway_no_target  | gateway                                   | --remote
gateway_both       | gateway --remote h --code A --relay r     | --remote
gateway_listen_bad | gateway --remote h --listen 1.2.3.4:0     | 1.2.3.4:0
attach_no_busid    | attach --remote h                         | busid
attach_no_target   | attach 1-1                                | --remote
attach_code_alone  | attach 1-1 --code A                       | --relay
detach_no_port     | detach                                    | port
detach_word        | detach first                              | first
relay_port_word    | relay --port many                         | --port
bind               | bind -b 1-3                               | kelvarin serve --share BUSID
unbind             | unbind --busid 1-3                        | systemctl reload kelvarin-serve
v6_without_brackets| list --remote ::1:23340                   | an IPv6 address with a port goes in brackets, [::1]:23340
v6_relay_brackets  | attach 1-1 -c K7P2QX --relay 0::1:54321  | goes in brackets, [0::1]:54321
v6_listen_brackets | gateway --remote h --listen ::1:3240x     | '::1:3240x' is not HOST or HOST:PORT (nor an IPv6 address)
TABLE
# CLI11's own errors read like the command's others, pointing at the help of
# the subcommand they were in.
while IFS='|' read -r name text; do
  contains "usage_$(echo $name)" err "kelvarin: $(echo $text)"
done <<'TABLE'
no_subcommand  | A subcommand is required (see kelvarin --help)
unknown_option | The following argument was not expected: --bogus (see kelvarin list --help)
detach_word    | --port: Value first not in range 0 to 65535 (see kelvarin detach --help)
code_and_remote| --remote excludes --code (see kelvarin list --help)
bind           | kelvarin has no bind
unbind         | kelvarin has no unbind
TABLE

# --- the Linux usbip tool's habits ---------------------------------------
SP=$(free_port)
start server "$KELVARIN" serve --port "$SP" --listen 127.0.0.1 --share-all
SERVER=$LAST_PID
wait_for server "Press Ctrl-C"
# name | short form | long form (word-split; @SP@ is the server's port):
# both give the same status, stdout and stderr.
while IFS='|' read -r name short long; do
  name=$(echo $name) short=$(echo $short) long=$(echo $long)
  # shellcheck disable=SC2086
  run "short_$name" "$KELVARIN" ${short//@SP@/$SP}
  short_rc=$RC
  # shellcheck disable=SC2086
  run "long_$name" "$KELVARIN" ${long//@SP@/$SP}
  if [ "$short_rc" = "$RC" ] && cmp -s "$WORK/short_$name.out" "$WORK/long_$name.out" &&
     cmp -s "$WORK/short_$name.err" "$WORK/long_$name.err"; then
    ok "$name: '$short' does what '$long' does (status $RC)"
  else
    bad "$name: '$short' exits $short_rc, '$long' $RC"
    diff "$WORK/short_$name.out" "$WORK/long_$name.out" | sed 's/^/  out| /' >&2 || true
    diff "$WORK/short_$name.err" "$WORK/long_$name.err" | sed 's/^/  err| /' >&2 || true
  fi
done <<'TABLE'
list_local      | list -l --json                           | list --json
list_local_long | list --local                             | list
list_remote     | list -r 127.0.0.1:@SP@ --json            | list --remote 127.0.0.1:@SP@ --json
attach          | attach -r 127.0.0.1:@SP@ -b 9-9          | attach 9-9 --remote 127.0.0.1:@SP@
attach_long     | attach --busid 9-9 --remote 127.0.0.1:@SP@ | attach 9-9 --remote 127.0.0.1:@SP@
detach          | detach -p 8 --vhci /nonexistent          | detach 8 --vhci /nonexistent
detach_long     | detach --port 8 --vhci /nonexistent      | detach 8 --vhci /nonexistent
TABLE
# What the forms above gave is the real answer, not a shared refusal.
non_hubs=$(python3 -c 'import json,sys; [print(d["busid"]) for d in json.load(open(sys.argv[1])) if d["class"] != "hub"]' \
  "$WORK/short_list_local.out")
[ -n "$non_hubs" ] && [ "$(json_busids "$WORK/short_list_remote.out")" = "$non_hubs" ] \
  && ok "list -r lists the server's shared devices" || bad "list -r lists $(out short_list_remote)"
contains short_attach err "9-9"
contains short_detach err "cannot detach port 8"
stop server "$SERVER"

# An address that is a valid IPv6 address whole but may end in a port is
# taken whole; when nothing answers there, the hint says how to give a port.
# In a network namespace of its own, where nothing is reached.
if unshare -rn true 2>/dev/null; then
  expect_rc v6_maybe_port 1 unshare -rn "$KELVARIN" list --remote ::1:3240 --timeout 5000
  contains v6_maybe_port err "hint: if the address ends in a port, write it after brackets: [::1]:3240"
else ok "no user network namespaces here: the hint for ::1:3240 is not checked"; fi

# --- pairing codes are checked before anything is sent ---------------------
# A relay that logs the line each connection sends and answers that the code
# is unknown; connections are taken in order, so once the good code's line is
# logged, any earlier connection's is too.
start sink python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16); s.settimeout(150)
print("PORT", s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept(); c.settimeout(30)
    print("got", c.makefile().readline().strip(), flush=True)
    c.sendall(b"ERROR Code not found\n"); c.close()'
wait_for sink "PORT "
RELAY=127.0.0.1:$(sed -n 's/^PORT //p' "$WORK/sink.out")
# name | arguments (word-split; @R@ is the relay)
while IFS='|' read -r name args; do
  name=$(echo $name)
  # shellcheck disable=SC2086
  expect_rc "code_$name" 2 "$KELVARIN" ${args//@R@/$RELAY}
  contains "code_$name" err "is not a pairing code: a code is six letters and digits"
done <<'TABLE'
too_short | list --code 12 --relay @R@
five      | list -c K7P2Q --relay @R@ --json
seven     | list --code K7P2QXA --relay @R@
zero      | list --code K7P2Q0 --relay @R@
letter_o  | attach 1-1 --code k7p2qo --relay @R@
one       | gateway --code K7P21X --relay @R@
letter_i  | attach -b 1-1 -c K7PIQX --relay @R@
symbol    | list --code K7P-QX --relay @R@
TABLE
# A well-formed code typed in lower case is sent, in upper case.
expect_rc code_good 1 "$KELVARIN" list --code k7p2qx --relay "$RELAY"
contains code_good err "Code not found"
wait_for sink "got CONNECT K7P2QX"
[ "$(grep -c '^got' "$WORK/sink.out")" -eq 1 ] && ok "no malformed code reached the relay" \
  || bad "the relay got: $(grep '^got' "$WORK/sink.out")"

finish
