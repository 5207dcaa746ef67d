#!/usr/bin/env python3
"""A man in the middle for the command-line tests: a TLS server on loopback
with a certificate of its own that completes every handshake, then counts
what the client sends before it closes.

  tls_impostor.py CERT KEY LOG SECONDS [PORT]

Prints "PORT <n>" once it listens (on PORT, else on one of the system's
choice). For
each connection it appends "handshake" to LOG, then "bytes <n>" (the bytes
received after the handshake) when the client closes or after 5 s. Ends
after SECONDS."""
import signal
import socket
import ssl
import sys
import time

cert, key, logfile, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
port = int(sys.argv[5]) if len(sys.argv) > 5 else 0
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
print("PORT", listener.getsockname()[1], flush=True)


def log(line):
    with open(logfile, "a") as f:
        f.write(line + "\n")


end = time.monotonic() + seconds
while time.monotonic() < end:
    listener.settimeout(max(0.1, end - time.monotonic()))
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        continue
    conn.settimeout(5)
    try:
        tls = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        continue
    log("handshake")
    received = 0
    try:
        while True:
            data = tls.recv(4096)
            if not data:
                break
            received += len(data)
    except (ssl.SSLError, OSError):
        pass
    log("bytes %d" % received)
    tls.close()
