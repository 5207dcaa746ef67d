#!/usr/bin/env bash
# kelvarin serve --stock: the Linux usbip tool lists the shared devices over
# the plain USB/IP listener, the main listener keeps its opening, and the
# allow list's and the option's refusals.
source "$(dirname "$0")/lib.sh"
unset KELVARIN_PASSWORD
USBIP=$(command -v usbip || true)

"$KELVARIN" list --json > "$WORK/local.json"
python3 -c 'import json,sys; [print(d["busid"]) for d in json.load(open(sys.argv[1])) if d["class"] != "hub"]' \
  "$WORK/local.json" > "$WORK/want_busids"
[ -s "$WORK/want_busids" ] || bad "no shareable device on the sample bus"

MP=$(free_port)
SP=$(free_port)
KELVARIN_PASSWORD=stock-test-pw start server "$KELVARIN" serve --port "$MP" --stock "127.0.0.1:$SP" --share-all
SERVER=$LAST_PID
wait_for server "Press Ctrl-C"
contains server out "Stock USB/IP on port $SP at 127.0.0.1 (no TLS, no password), for loopback only"

if [ -n "$USBIP" ]; then
  expect_rc stock_list 0 "$USBIP" --tcp-port "$SP" list -r 127.0.0.1
  while read -r busid; do contains stock_list out "$busid:"; done < "$WORK/want_busids"
  # The main listener still opens with its flag and challenge, which the
  # stock tool does not understand.
  run main_list "$USBIP" --tcp-port "$MP" list -r 127.0.0.1
  if [ "$RC" -ne 0 ]; then ok "the stock tool cannot list through the main listener"; else
    bad "the main listener answered the stock tool: $(out main_list)"; fi
else
  echo "ok - # SKIP no usbip tool on PATH"
fi
# The project's own client still lists through the main listener.
KELVARIN_PASSWORD=stock-test-pw expect_rc own_list 0 "$KELVARIN" list --remote "127.0.0.1:$MP" --json
# A stock port in use is named with its hint.
expect_rc stock_taken 1 "$KELVARIN" serve --port "$(free_port)" --stock "127.0.0.1:$SP"
contains stock_taken err "another program listens on port $SP at 127.0.0.1"
stop server "$SERVER"

# Outside the allow list: closed without a byte. A reload puts a new list in
# force at once.
# answered SOURCE PORT: a device-list request from SOURCE gets a reply.
answered() {
  python3 - "$1" "$2" <<'PY'
import socket, sys
s = socket.socket()
s.bind((sys.argv[1], 0))
s.settimeout(10)
s.connect(("127.0.0.1", int(sys.argv[2])))
s.sendall(bytes([1, 0x11, 0x80, 5, 0, 0, 0, 0]))
try:
    got = s.recv(64)
except ConnectionResetError:
    got = b""
sys.exit(0 if got else 1)
PY
}
SP=$(free_port)
printf '[serve]\nport = %s\nstock = "127.0.0.1:%s"\nstock-allow = ["127.0.0.0/8"]\nshare-all = true\n' \
  "$(free_port)" "$SP" > "$WORK/stock.conf"
start narrow "$KELVARIN" serve --config "$WORK/stock.conf"
NARROW=$LAST_PID
wait_for narrow "Press Ctrl-C"
contains narrow out "for 127.0.0.0/8"
if answered 127.0.0.2 "$SP"; then ok "127.0.0.2 is served within 127.0.0.0/8"; else bad "127.0.0.2 refused within 127.0.0.0/8"; fi
sed -i 's|127.0.0.0/8|127.0.0.1/32|' "$WORK/stock.conf"
kill -HUP "$NARROW"
wait_for narrow "Reloaded: stock clients from 127.0.0.1/32"
if answered 127.0.0.2 "$SP"; then bad "127.0.0.2 was answered outside 127.0.0.1/32"; else
  ok "a peer outside the allow list gets no byte"; fi
if answered 127.0.0.1 "$SP"; then ok "127.0.0.1 is still served"; else bad "127.0.0.1 refused"; fi
stop narrow "$NARROW"

expect_rc bad_range 2 "$KELVARIN" serve --stock 127.0.0.1:1 --stock-allow 10.0.0.0/33
contains bad_range err "10.0.0.0/33"
expect_rc allow_alone 2 "$KELVARIN" serve --stock-allow 10.0.0.0/8
contains allow_alone err "--stock-allow needs --stock"
expect_rc bad_stock 2 "$KELVARIN" serve --stock localhost:99
contains bad_stock err "is not PORT or ADDR:PORT"
finish
