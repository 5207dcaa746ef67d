# Shared by the kelvarin command-line tests; sourced, not run.
# Expects KELVARIN (the binary) in the environment. Every wait is bounded and
# every process a test starts is ended by its id when the test exits.
set -euo pipefail

: "${KELVARIN:?KELVARIN must name the kelvarin binary}"
WORK=$(mktemp -d)
# The command's known TLS hosts go to the test's own folder.
export XDG_CONFIG_HOME="$WORK/config"
PIDS=()
FAILS=0

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

ok() { echo "ok - $*"; }
bad() { echo "FAIL - $*" >&2; FAILS=$((FAILS + 1)); }
finish() {
  if [ "$FAILS" -ne 0 ]; then echo "$FAILS check(s) failed" >&2; exit 1; fi
  echo "all checks passed"
}

# A TCP port that was free on every IPv4 address a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])'
}

# run NAME CMD...: runs CMD with stdout in $WORK/NAME.out, stderr in
# $WORK/NAME.err and its status in RC; never fails itself.
run() {
  local name=$1; shift
  set +e
  timeout 60 "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null
  RC=$?
  set -e
}

# expect_rc NAME WANT CMD...: runs CMD and checks its exit status.
expect_rc() {
  local name=$1 want=$2; shift 2
  run "$name" "$@"
  if [ "$RC" -eq "$want" ]; then ok "$name exits $want"; else
    bad "$name exits $RC, expected $want"; sed 's/^/  | /' "$WORK/$name.err" >&2; fi
}

out() { cat "$WORK/$1.out"; }
err() { cat "$WORK/$1.err"; }

# contains NAME STREAM(out|err) TEXT: the stream holds TEXT literally.
contains() {
  if grep -qF -- "$3" "$WORK/$1.$2"; then ok "$1 $2 contains '$3'"; else
    bad "$1 $2 lacks '$3'"; sed 's/^/  | /' "$WORK/$1.$2" >&2; fi
}
lacks() {
  if grep -qF -- "$3" "$WORK/$1.$2"; then bad "$1 $2 shows '$3'"; else ok "$1 $2 does not show '$3'"; fi
}

# start NAME CMD...: starts CMD in the background (output in $WORK/NAME.*),
# sets LAST_PID.
start() {
  local name=$1; shift
  # Gone before the start, so that a wait never reads what an earlier
  # process of the same name left (the child truncates them only once it
  # runs).
  rm -f "$WORK/$name.out" "$WORK/$name.err"
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
}

# wait_for NAME TEXT [SECONDS]: waits until $WORK/NAME.out holds TEXT.
wait_for() {
  local name=$1 text=$2 limit=${3:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qF -- "$text" "$WORK/$name.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$text' from $name" >&2
  sed 's/^/  out| /' "$WORK/$name.out" >&2; sed 's/^/  err| /' "$WORK/$name.err" >&2
  return 1
}

# True while PID runs (a zombie that nobody has waited for yet has ended).
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# stop NAME PID [SIGNAL]: sends SIGNAL (TERM) and checks that the process ends
# with status 0 within 10 seconds.
stop() {
  local name=$1 pid=$2 sig=${3:-TERM} i rc
  kill "-$sig" "$pid"
  for ((i = 0; i < 100; i++)); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then bad "$name still runs 10 s after SIG$sig"; return; fi
  set +e; wait "$pid"; rc=$?; set -e
  if [ "$rc" -eq 0 ]; then ok "$name stops cleanly on SIG$sig"; else
    bad "$name exits $rc after SIG$sig"; sed 's/^/  | /' "$WORK/$name.err" >&2; fi
}

# json_equal A B: the two files hold the same JSON value.
json_equal() {
  python3 - "$1" "$2" <<'PY'
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
sys.exit(0 if a == b else 1)
PY
}

# json_busids FILE: the bus ids of a JSON device array, one a line.
json_busids() {
  python3 -c 'import json,sys; [print(d["busid"]) for d in json.load(open(sys.argv[1]))]' "$1"
}

# start_impostor DIR [PORT]: a TLS man in the middle (tls_impostor.py) with a
# certificate of its own, made in DIR by `kelvarin serve --identity`, on PORT
# or one of the system's choice; sets IMPOSTOR_PORT, IMPOSTOR (its pid), and
# IMPOSTOR_LOG, where it logs each handshake and the bytes the client sent
# after it.
start_impostor() {
  local dir=$1 port
  if [ ! -f "$dir/cert.pem" ]; then
    port=$(free_port)
    start impostor_id "$KELVARIN" serve --port "$port" --tls --identity "$dir"
    wait_for impostor_id "Press Ctrl-C"
    stop impostor_id "$LAST_PID" TERM
  fi
  IMPOSTOR_LOG=$WORK/impostor.log
  start impostor python3 "$(dirname "${BASH_SOURCE[0]}")/tls_impostor.py" "$dir/cert.pem" "$dir/key.pem" "$IMPOSTOR_LOG" 170 "${2:-0}"
  IMPOSTOR=$LAST_PID
  wait_for impostor "PORT "
  IMPOSTOR_PORT=$(sed -n 's/^PORT //p' "$WORK/impostor.out")
}

# impostor_saw_nothing NAME: every connection to the impostor so far ended
# without a byte after the handshake (there was at least one); clears the log.
impostor_saw_nothing() {
  local i
  for ((i = 0; i < 100; i++)); do grep -q '^bytes' "$IMPOSTOR_LOG" 2>/dev/null && break; sleep 0.1; done
  if grep -q '^bytes' "$IMPOSTOR_LOG" 2>/dev/null && ! grep -q '^bytes [1-9]' "$IMPOSTOR_LOG"; then
    ok "$1: the impostor got nothing after the handshake"
  else bad "$1: the impostor's log: $(cat "$IMPOSTOR_LOG" 2>/dev/null)"; fi
  rm -f "$IMPOSTOR_LOG"
}
