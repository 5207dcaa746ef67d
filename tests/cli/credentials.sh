#!/usr/bin/env bash
# Credentials are what they say: a password holding a NUL byte is refused by
# the server and by every client before anything is started or dialled, and
# nothing configured is ever taken as "no password". Files that hold secrets
# (password files, the TLS identity folder and its files) are refused when
# another user owns them or others may change them, warned of once when
# others may read them; --identity makes its missing parents. Files read
# whole (--config, password files) are regular files of at most 1 MiB.
source "$(dirname "$0")/lib.sh"
unset KELVARIN_PASSWORD
PTY="python3 $(dirname "$0")/pty_run.py"
CLOSED=$(free_port)  # nothing listens: a refusal must come before any connect
ROOT=0; [ "$(id -u)" -eq 0 ] && ROOT=1
OTHER_UID=4321       # an owner that is neither us nor root

# secret FILE FORMAT: FILE, mode 600, holding printf's FORMAT.
secret() { printf "$2" > "$1"; chmod 600 "$1"; }
# warnings NAME: how many warning lines NAME printed.
warnings() { grep -c 'warning: .* can be read by others' "$WORK/$1.err" || true; }

# --- A NUL byte anywhere in the first line, for every command ----------------
secret "$WORK/nul_start" '\0abcdef\n'
secret "$WORK/nul_middle" 'abc\0def\n'
secret "$WORK/nul_end" 'abcdef\0\n'
SP=$(free_port)
GP=$(free_port)
for where in start middle end; do
  while read -r name args; do
    # shellcheck disable=SC2086  # the table's words are the arguments
    expect_rc "nul_${where}_$name" 1 "$KELVARIN" $args --password-file "$WORK/nul_$where"
    contains "nul_${where}_$name" err "password file '$WORK/nul_$where' holds a NUL byte: refusing it"
    lacks "nul_${where}_$name" out "Serving on"
  done <<TABLE
serve    serve --port $SP --share-all
list     list --remote 127.0.0.1:$CLOSED
code     list --code ABC234 --relay 127.0.0.1:$CLOSED
info     info 1-1 --remote 127.0.0.1:$CLOSED
gateway  gateway --remote 127.0.0.1:$CLOSED --listen 127.0.0.1:$GP
attach   attach 1-1 --remote 127.0.0.1:$CLOSED --vhci $WORK/absent
TABLE
done
# Typed at the prompt (a terminal passes a NUL byte on as it is).
expect_rc nul_prompt_serve 1 $PTY --answer-escaped 'ab\x00cd' -- "$KELVARIN" serve --ask-password --port "$SP"
contains nul_prompt_serve out "the password from the prompt holds a NUL byte"
expect_rc nul_prompt_list 1 $PTY --answer-escaped '\x00abcd' -- "$KELVARIN" list --remote "127.0.0.1:$CLOSED" --ask-password
contains nul_prompt_list out "the password from the prompt holds a NUL byte"

# --- Nothing configured becomes "no password" -------------------------------
secret "$WORK/empty" ''
secret "$WORK/blank_first" '\nsecond-line\n'
secret "$WORK/crlf_only" '\r\n'
printf '[serve]\npassword-file = ""\n' > "$WORK/empty_name.conf"
while read -r name rc text; do
  case $name in
    file) args=(--password-file "$WORK/empty") ;;
    blank_first) args=(--password-file "$WORK/blank_first") ;;
    crlf_only) args=(--password-file "$WORK/crlf_only") ;;
    no_name) args=(--password-file "") ;;
    conf_no_name) args=(--config "$WORK/empty_name.conf") ;;
  esac
  expect_rc "none_$name" "$rc" "$KELVARIN" serve --port "$SP" --share-all "${args[@]}"
  contains "none_$name" err "$text"
  lacks "none_$name" out "Serving on"
done <<'TABLE'
file         1 is empty
blank_first  1 has an empty first line
crlf_only    1 has an empty first line
no_name      2 --password-file: an empty file name
conf_no_name 2 an empty file name
TABLE
for args in "serve --port $SP" "list --remote 127.0.0.1:$CLOSED"; do
  name="empty_env_${args%% *}"
  # shellcheck disable=SC2086
  KELVARIN_PASSWORD= expect_rc "$name" 1 "$KELVARIN" $args
  contains "$name" err "KELVARIN_PASSWORD is set but empty"
done

# --- Password files: who owns them and who may change or read them ----------
secret "$WORK/pw" 'creds-test-pw\n'
start server "$KELVARIN" serve --port "$SP" --share-all --password-file "$WORK/pw"
SERVER=$LAST_PID
wait_for server "Press Ctrl-C"
contains server out "password required"
expect_rc open_door 1 "$KELVARIN" list --remote "127.0.0.1:$SP"
contains open_door err "Server requires password authentication but none was provided"
while read -r mode verdict; do
  f="$WORK/pw_$mode"
  secret "$f" 'creds-test-pw\n'
  if [ "$mode" = foreign ]; then
    [ "$ROOT" = 1 ] || { ok "foreign owner skipped (not root)"; continue; }
    chown "$OTHER_UID:$OTHER_UID" "$f"
  else
    chmod "$mode" "$f"
  fi
  name="pw_mode_$mode"
  case $verdict in
    ok | warn)
      expect_rc "$name" 0 "$KELVARIN" list --remote "127.0.0.1:$SP" --password-file "$f" --json
      want=0; [ "$verdict" = warn ] && want=1
      [ "$(warnings "$name")" = "$want" ] && ok "$name: $want warning line(s)" ||
        bad "$name: $(warnings "$name") warning lines, expected $want: $(err "$name")"
      [ "$verdict" = warn ] && contains "$name" err "password file '$f' can be read by others (mode 0$mode); chmod 600 it"
      ;;
    *)
      expect_rc "$name" 1 "$KELVARIN" list --remote "127.0.0.1:$SP" --password-file "$f"
      contains "$name" err "$verdict"
      ;;
  esac
done <<TABLE
600 ok
640 ok
644 warn
660 can be changed by its group (mode 0660): refusing it; chmod 600 it
666 can be changed by its group and others (mode 0666): refusing it; chmod 600 it
700 ok
750 ok
770 can be changed by its group (mode 0770): refusing it
777 can be changed by its group and others (mode 0777): refusing it
foreign belongs to uid $OTHER_UID, not to you (uid $(id -u)) or root: refusing it
TABLE
stop server "$SERVER" TERM
# The server holds its own password file to the same rules.
chmod 602 "$WORK/pw_600"
expect_rc serve_pw_writable 1 "$KELVARIN" serve --port "$SP" --password-file "$WORK/pw_600"
contains serve_pw_writable err "can be changed by others (mode 0602): refusing it"
start serve_pw_readable "$KELVARIN" serve --port "$SP" --password-file "$WORK/pw_644"
wait_for serve_pw_readable "Press Ctrl-C"
[ "$(warnings serve_pw_readable)" = 1 ] && ok "serve warns once of a readable password file" ||
  bad "serve warnings: $(err serve_pw_readable)"
stop serve_pw_readable "$LAST_PID" TERM

# --- Password and configuration files are small regular files ---------------
mkfifo "$WORK/fifo"
mkdir "$WORK/folder"
head -c $((1024 * 1024 + 1)) /dev/zero | tr '\0' 'x' > "$WORK/big"
chmod 600 "$WORK/big"
# Exactly 1 MiB of comments is still a configuration file.
{ printf '[serve]\n'; head -c $((1024 * 1024 - 8)) /dev/zero | tr '\0' '#'; } > "$WORK/edge.conf"
while read -r name path text; do
  expect_rc "conf_$name" 2 "$KELVARIN" --config "$path" serve --port "$SP"
  contains "conf_$name" err "configuration file '$path' $text"
  expect_rc "pwfile_$name" 1 "$KELVARIN" list --remote "127.0.0.1:$CLOSED" --password-file "$path"
  contains "pwfile_$name" err "password file '$path' $text"
done <<TABLE
zero   /dev/zero     is a device, not a regular file
folder $WORK/folder  is a folder, not a regular file
fifo   $WORK/fifo    is a pipe, not a regular file
big    $WORK/big     is larger than 1 MiB
TABLE
expect_rc conf_edge 1 "$KELVARIN" --config "$WORK/edge.conf" serve --port "$SP" --share 9-99
contains conf_edge err "cannot share 9-99"

# --- The identity folder and its files --------------------------------------
# A fresh folder deep in a missing tree: made, with its parents, mode 700.
ID="$WORK/home/.config/kelvarin/identity"
start fresh env HOME="$WORK/home" "$KELVARIN" serve --port "$SP" --tls --identity "$ID"
wait_for fresh "Press Ctrl-C" 60
stop fresh "$LAST_PID" TERM
modes=$(stat -c %a "$WORK/home" "$WORK/home/.config" "$WORK/home/.config/kelvarin" "$ID" "$ID/key.pem" "$ID/cert.pem" | tr '\n' ' ')
[ "$modes" = "700 700 700 700 600 600 " ] && ok "--identity makes its missing parents, mode 700" ||
  bad "identity modes: $modes"

# serve_identity NAME VERDICT: serve --tls with $ID started and stopped (ok,
# warn: one warning line) or refused with VERDICT.
serve_identity() {
  local name=$1 verdict=$2 want=0
  case $verdict in
    ok | warn)
      start "$name" "$KELVARIN" serve --port "$SP" --tls --identity "$ID"
      wait_for "$name" "Press Ctrl-C" 60 || { bad "$name did not start: $(err "$name")"; return; }
      stop "$name" "$LAST_PID" TERM
      [ "$verdict" = warn ] && want=1
      [ "$(warnings "$name")" = "$want" ] && ok "$name: $want warning line(s)" ||
        bad "$name: $(warnings "$name") warning lines, expected $want: $(err "$name")"
      ;;
    *)
      expect_rc "$name" 1 "$KELVARIN" serve --port "$SP" --tls --identity "$ID"
      contains "$name" err "$verdict"
      lacks "$name" out "Serving on"
      ;;
  esac
}
while read -r mode verdict; do
  # Without search permission only root could open the files inside.
  if [ "$ROOT" = 0 ] && [ "${mode:0:1}" -lt 7 ] 2>/dev/null; then continue; fi
  if [ "$mode" = foreign ]; then
    [ "$ROOT" = 1 ] || continue
    chown "$OTHER_UID" "$ID"
  else
    chmod "$mode" "$ID"
  fi
  serve_identity "id_folder_$mode" "$verdict"
  chown "$(id -u)" "$ID"
done <<TABLE
600 ok
640 ok
644 warn
660 can be changed by its group (mode 0660): refusing it; chmod 700 it
666 can be changed by its group and others (mode 0666): refusing it
700 ok
750 ok
770 identity folder '$ID' can be changed by its group (mode 0770): refusing it
777 identity folder '$ID' can be changed by its group and others (mode 0777): refusing it
foreign identity folder '$ID' belongs to uid $OTHER_UID
TABLE
chmod 700 "$ID"
# Planted or loosened files: the key is private, the certificate public.
while read -r file mode verdict; do
  if [ "$mode" = foreign ]; then
    [ "$ROOT" = 1 ] || continue
    chown "$OTHER_UID" "$ID/$file.pem"
  else
    chmod "$mode" "$ID/$file.pem"
  fi
  serve_identity "id_${file}_$mode" "$verdict"
  chown "$(id -u)" "$ID/$file.pem"
  chmod 600 "$ID/$file.pem"
done <<TABLE
key  640 ok
key  644 warn
key  660 TLS key '$ID/key.pem' can be changed by its group (mode 0660): refusing it
key  666 TLS key '$ID/key.pem' can be changed by its group and others (mode 0666): refusing it
key  foreign TLS key '$ID/key.pem' belongs to uid $OTHER_UID
cert 644 ok
cert 664 TLS certificate '$ID/cert.pem' can be changed by its group (mode 0664): refusing it
cert foreign TLS certificate '$ID/cert.pem' belongs to uid $OTHER_UID
TABLE
# A file where the folder should be.
expect_rc id_not_folder 1 "$KELVARIN" serve --port "$SP" --tls --identity "$WORK/pw"
contains id_not_folder err "identity folder '$WORK/pw' is a file, not a folder"
finish
