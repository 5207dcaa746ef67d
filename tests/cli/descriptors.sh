#!/usr/bin/env bash
# kelvarin serve under descriptor limits: a low soft limit is raised without
# a word as far as the connections need; a hard limit too low for them is
# told in one line on stderr, and the server serves all the same.
source "$(dirname "$0")/lib.sh"

# The soft limit of a running process's open files.
soft_limit() { awk '/^Max open files/ { print $4 }' "/proc/$1/limits"; }

HARD=$(ulimit -Hn)
if [ "$HARD" = unlimited ] || [ "$HARD" -ge 17000 ]; then
  P=$(free_port)
  start wide bash -c 'ulimit -Sn 1024 && exec "$0" serve --port "$1" --share-all' "$KELVARIN" "$P"
  WIDE=$LAST_PID
  wait_for wide "Press Ctrl-C"
  lacks wide err "descriptor limit"
  SOFT=$(soft_limit "$WIDE")
  [ "$SOFT" -ge 16384 ] && ok "the soft limit was raised to $SOFT" || bad "the soft limit stays $SOFT"
  stop wide "$WIDE"
else
  ok "skipped the raise: the hard limit here is $HARD"
fi

P=$(free_port)
start tight bash -c 'ulimit -n 600 && exec "$0" serve --port "$1" --share-all' "$KELVARIN" "$P"
TIGHT=$LAST_PID
wait_for tight "Press Ctrl-C"
contains tight err "warning: the descriptor limit (600) leaves room for"
contains tight err "connections at once, not 16384; raise its hard limit (ulimit -Hn, LimitNOFILE=)"
[ "$(grep -c 'descriptor limit' "$WORK/tight.err")" -eq 1 ] && ok "one line tells it" \
  || bad "descriptor lines: $(err tight)"
expect_rc tight_list 0 "$KELVARIN" list --remote "127.0.0.1:$P" --json
stop tight "$TIGHT"

finish
