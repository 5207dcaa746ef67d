"""usage: pty_run.py [--answer TEXT | --answer-escaped TEXT]... -- COMMAND [ARG...]

Runs COMMAND on a new pseudo-terminal (its controlling terminal), answers each
password prompt it shows with the next --answer (the last one again once they
run out), copies what the terminal shows to stdout as it comes, and exits
with COMMAND's status. SIGTERM and SIGINT are passed on to COMMAND. Gives up
after 60 seconds (status 124). --answer-escaped takes backslash escapes
(\\x00 for a NUL byte, which no argument can hold)."""
import os
import pty
import re
import select
import signal
import sys
import time

PROMPT = re.compile(rb"(Password for [^\r\n]*|Server password|Repeat the password): ")


def main():
    args = sys.argv[1:]
    answers = []
    while args and args[0] in ("--answer", "--answer-escaped"):
        text = args[1].encode()
        if args[0] == "--answer-escaped":
            text = text.decode("unicode_escape").encode("latin-1")
        answers.append(text + b"\n")
        args = args[2:]
    if args[:1] == ["--"]:
        args = args[1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(args[0], args)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda s, _f: os.kill(pid, s))
    shown, answered = b"", 0
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            ready, _, _ = select.select([fd], [], [], 0.2)
        except InterruptedError:
            continue
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: the command has closed the terminal
            break
        if not chunk:
            break
        shown += chunk
        sys.stdout.buffer.write(chunk)
        sys.stdout.buffer.flush()
        for _ in range(len(PROMPT.findall(shown)) - answered):
            os.write(fd, answers[min(answered, len(answers) - 1)])
            answered += 1
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.exit(124)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


main()
