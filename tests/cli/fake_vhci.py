#!/usr/bin/env python3
"""A fake vhci-hcd for the command-line tests: a sysfs folder laid out as the
kernel's (nports, status and status.1 in the kernel's format, attach,
detach), and a loop that acts on it as the kernel does.

  fake_vhci.py DIR PIDFILE LOG SECONDS

An "attach" write ("port sockfd devid speed") takes the writer's descriptor
(the process named in PIDFILE, through pidfd_getfd, as sockfd_lookup takes
it in the writer's context), marks the port used and sends one URB on the
stream (a vendor control IN to the model device) to show that the stream
works. A "detach" write, or the stream's end, frees the port and closes the
descriptor. Every step is logged to LOG; the loop ends after SECONDS."""
import ctypes
import os
import select
import socket
import struct
import sys
import time

HC_PORTS = 8
CONTROLLERS = 2
SYS_PIDFD_GETFD = 438
libc = ctypes.CDLL(None, use_errno=True)

folder, pidfile, logfile, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
ports = {}  # port -> (socket, devid, speed, sockfd)


def log(line):
    with open(logfile, "a") as f:
        f.write(line + "\n")


def write(name, text):
    with open(os.path.join(folder, name), "w") as f:
        f.write(text)


def render():
    for c in range(CONTROLLERS):
        lines = ["hub port sta spd dev      sockfd local_busid"]
        for hub in range(2):
            for i in range(HC_PORTS):
                port = c * 2 * HC_PORTS + hub * HC_PORTS + i
                name = "ss" if hub else "hs"
                if port in ports:
                    _, devid, speed, sockfd = ports[port]
                    lines.append("%s  %04u %03u %03u %08x %06u %s" % (name, port, 6, speed, devid, sockfd, "3-1"))
                else:
                    lines.append("%s  %04u %03u 000 00000000 000000 0-0" % (name, port, 4))
        write("status" if c == 0 else "status.%d" % c, "\n".join(lines) + "\n")


def take(name):
    path = os.path.join(folder, name)
    with open(path) as f:
        text = f.read()
    if text:
        write(name, "")
    return text.strip()


def grab(pid, fd):
    pidfd = os.pidfd_open(pid)
    try:
        got = libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
        if got < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
        return socket.socket(fileno=got)
    finally:
        os.close(pidfd)


def ping(sock, devid):
    # USBIP_CMD_SUBMIT: control IN, vendor request 1 (the model's ping), 8 bytes.
    setup = struct.pack("<BBHHH", 0xC0, 0x01, 0x5A, 0x07, 8)
    cmd = struct.pack(">IIIIIIIiii", 1, 1, devid, 1, 0, 0, 8, 0, -1, 0) + setup
    sock.settimeout(5)
    sock.sendall(cmd)
    head = b""
    while len(head) < 48:
        part = sock.recv(48 - len(head))
        if not part:
            return False
        head += part
    command, seq, _, _, _, status, actual = struct.unpack(">IIIIIiI", head[:28])
    data = b""
    while len(data) < actual:
        part = sock.recv(actual - len(data))
        if not part:
            return False
        data += part
    sock.settimeout(None)
    return command == 3 and seq == 1 and status == 0 and data[:1] == b"\x5a"


def free(port, why):
    sock = ports.pop(port)[0]
    sock.close()
    render()
    log("%s %d" % (why, port))


os.makedirs(folder, exist_ok=True)
write("nports", "%d\n" % (CONTROLLERS * 2 * HC_PORTS))
write("attach", "")
write("detach", "")
render()
log("ready")
end = time.monotonic() + seconds
while time.monotonic() < end:
    line = take("attach")
    if line:
        port, sockfd, devid, speed = (int(x) for x in line.split())
        superspeed = port % (2 * HC_PORTS) >= HC_PORTS
        if port in ports or superspeed != (speed == 5):
            log("refused %s" % line)
        else:
            # The writer names itself in PIDFILE just after it starts.
            sock = None
            for _ in range(100):
                try:
                    sock = grab(int(open(pidfile).read()), sockfd)
                    break
                except (OSError, ValueError):
                    time.sleep(0.05)
            if sock is None:
                log("no descriptor %s" % line)
                continue
            ports[port] = (sock, devid, speed, sockfd)
            render()
            log("attached %d devid %d speed %d" % (port, devid, speed))
            log("urb %s %d" % ("ok" if ping(sock, devid) else "failed", port))
    line = take("detach")
    if line and int(line) in ports:
        free(int(line), "detached")
    # A stream that ended frees its port, as the kernel's event handler does.
    # The kernel takes a detach at once, before the stream's end; here the
    # writer may detach and close between this loop's two looks, so a detach
    # written meanwhile still counts as the reason.
    for port, (sock, _, _, _) in list(ports.items()):
        r, _, _ = select.select([sock], [], [], 0)
        if r and sock.recv(1, socket.MSG_PEEK) == b"":
            line = take("detach")
            if line and int(line) in ports and int(line) != port:
                free(int(line), "detached")
            free(port, "detached" if line and int(line) == port else "lost")
    time.sleep(0.02)
log("done")
