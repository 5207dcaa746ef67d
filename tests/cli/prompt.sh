#!/usr/bin/env bash
# Passwords typed at a terminal: serve --ask-password asks twice without echo,
# a client asks when the server demands a password (or up front with
# --ask-password), and no terminal ever shows the password.
source "$(dirname "$0")/lib.sh"
unset KELVARIN_PASSWORD
PTY="python3 $(dirname "$0")/pty_run.py"
PW=typed-secret-31337

expect_rc mismatch 1 $PTY --answer one --answer two -- "$KELVARIN" serve --ask-password --port "$(free_port)"
contains mismatch out "the passwords do not match"

SP=$(free_port)
start server $PTY --answer "$PW" -- "$KELVARIN" serve --ask-password --share-all --port "$SP"
SERVER=$LAST_PID
wait_for server "Press Ctrl-C"
contains server out "Repeat the password: "
contains server out "password required"

expect_rc asked 0 $PTY --answer "$PW" -- "$KELVARIN" list --remote "127.0.0.1:$SP"
contains asked out "Password for 127.0.0.1:$SP: "
contains asked out "VID:PID"
expect_rc asked_first 0 $PTY --answer "$PW" -- "$KELVARIN" list --remote "127.0.0.1:$SP" --ask-password --json
contains asked_first out '"busid"'
expect_rc asked_wrong 1 $PTY --answer nope -- "$KELVARIN" info 1-2 --remote "127.0.0.1:$SP"
contains asked_wrong out "Authentication rejected by server (invalid password)"
# The prompt only comes when a terminal is attached.
expect_rc no_terminal 1 "$KELVARIN" list --remote "127.0.0.1:$SP" --ask-password
contains no_terminal err "needs a terminal"

stop server "$SERVER" TERM
for name in server asked asked_first asked_wrong; do lacks "$name" out "$PW"; done

finish
