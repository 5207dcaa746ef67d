"""Checks every JSON that kelvarin and the library print against the schemas
in docs/schema, on the sample bus: the local list and a local device, a
server's shared list (as serve prints it), the same list and one device as a
client gets them directly and by pairing code, and the relay's code list.
Also checks that each schema is a valid Draft 2020-12 schema and refuses
what it should, so that a schema that accepts anything fails too.

Also the vhci-hcd port list (`kelvarin port --json` on a status file laid
out as the kernel's) and, given the library (not a sanitized one, which a
plain interpreter cannot load), the gateway's events, from a gateway on
IPv6 loopback in front of the server.

usage: python3 check_output.py KELVARIN SCHEMA_DIR [LIBRARY]   (under umockdev-run)
"""

import glob
import json
import os
import select
import struct
import tempfile
import socket
import subprocess
import sys
import time

import jsonschema

KELVARIN, SCHEMA_DIR = sys.argv[1], sys.argv[2]
LIBRARY = sys.argv[3] if len(sys.argv) > 3 else None
FAILS = []


def schemas():
    store = {}
    for path in sorted(glob.glob(os.path.join(SCHEMA_DIR, "*.json"))):
        with open(path) as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        store[os.path.basename(path)[:-5]] = schema
    return store


STORE = schemas()
BY_ID = {s["$id"]: s for s in STORE.values()}


def inlined(node):
    """NODE with every reference to another of the schemas replaced by that
    schema (the references name ids, never fragments), so that no version of
    the jsonschema module has to resolve them."""
    if isinstance(node, dict):
        if set(node) == {"$ref"}:
            target = dict(BY_ID[node["$ref"]])
            target.pop("$schema", None)
            return inlined(target)
        return {k: inlined(v) for k, v in node.items()}
    if isinstance(node, list):
        return [inlined(v) for v in node]
    return node


def validator(name):
    return jsonschema.Draft202012Validator(inlined(STORE[name]))


def check(name, what, value, valid=True):
    errors = list(validator(name).iter_errors(value))
    if bool(errors) == valid:
        FAILS.append(f"{what} against {name}: " +
                     ("; ".join(e.message for e in errors) if errors else "accepted"))
    else:
        print(f"ok - {what} {'matches' if valid else 'is refused by'} {name}")


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def run(*args):
    out = subprocess.run([KELVARIN, *args], capture_output=True, text=True, timeout=60,
                         stdin=subprocess.DEVNULL, env=dict(os.environ, KELVARIN_PASSWORD="pw"))
    if out.returncode != 0:
        raise SystemExit(f"kelvarin {' '.join(args)} failed: {out.stderr}")
    return json.loads(out.stdout)


class Service:
    """A serve or relay process whose stdout is read line by line."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([KELVARIN, *args], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL,
                                     env=dict(os.environ, KELVARIN_PASSWORD="pw"))
        self.buffer = b""

    def line(self, pred, timeout=30):
        """The first line (from those not read yet) for which pred holds."""
        end = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                if pred(line.decode()):
                    return line.decode()
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise SystemExit(f"timed out waiting on {self.proc.args}")
            chunk = os.read(fd, 65536)
            if not chunk:
                raise SystemExit(f"{self.proc.args} ended early")
            self.buffer += chunk

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def gateway_events(server_port):
    """A gateway on ::1 in front of the server, asked for the list and for a
    device that is not shared by a stock client's raw requests over IPv6."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bindings", "python"))
    import kelvarin_usbip
    usb = kelvarin_usbip.load(LIBRARY)
    usb.init()
    try:
        port = usb.raw.usbip_gateway_start(b"::1", 0, b"127.0.0.1", server_port, None, b"pw", 0)
        if port <= 0:
            raise SystemExit("gateway_start: " + usb.last_error())
        for request in (struct.pack(">HHI", 0x0111, 0x8005, 0),
                        struct.pack(">HHI", 0x0111, 0x8003, 0) + b"9-9".ljust(32, b"\0")):
            with socket.create_connection(("::1", port), timeout=10) as c:
                c.sendall(request)
                c.recv(8)
        events = []
        end = time.monotonic() + 10
        while len(events) < 2 and time.monotonic() < end:
            events += json.loads(usb.raw.usbip_gateway_take_events().decode())
            time.sleep(0.05)
        check("gateway-events", "usbip_gateway_take_events", events)
        if [e["event"] for e in events] != ["list", "failure"] or \
                not all(e["peer"].startswith("[::1]:") for e in events):
            FAILS.append(f"gateway events: {events}")
        usb.raw.usbip_gateway_stop()
    finally:
        usb.cleanup()


def vhci_ports():
    """`kelvarin port --json` on status files laid out as vhci-hcd's."""
    with tempfile.TemporaryDirectory() as vhci:
        head = "hub port sta spd dev      sockfd local_busid\n"
        with open(os.path.join(vhci, "status"), "w") as f:
            f.write(head + "hs  0000 006 003 00030001 000007 3-1\n"
                    "hs  0001 004 000 00000000 000000 0-0\n"
                    "ss  0008 005 005 00010002 000009 4-2\n")
        with open(os.path.join(vhci, "status.1"), "w") as f:
            f.write(head + "hs  0016 004 000 00000000 000000 0-0\n")
        ports = run("port", "--vhci", vhci, "--json")
        check("vhci-ports", "kelvarin port --json", ports)
        if [p["port"] for p in ports] != [0, 8]:
            FAILS.append(f"vhci ports: {ports}")


# Local devices.
local = run("list", "--json")
check("device-list", "kelvarin list --json", local)
check("device", "kelvarin info 1-3 --json", run("info", "1-3", "--json"))

# A relay and a server registered with it; --json makes each print JSON.
rp, sp = free_port(), free_port()
relay = Service("relay", "--port", str(rp), "--json")
server = None
try:
    relay.line(lambda l: l.startswith("Relay listening"))
    server = Service("serve", "--port", str(sp), "--share-all", "--json",
                     "--relay", f"127.0.0.1:{rp}")
    shared = json.loads(server.line(lambda l: l.startswith("[")))
    check("shared-list", "kelvarin serve --json", shared)
    code = server.line(lambda l: l.startswith("Pairing code: ")).split()[2]
    remote = run("list", "--remote", f"127.0.0.1:{sp}", "--json")
    check("device-list", "kelvarin list --remote --json", remote)
    check("device", "kelvarin info --remote --json",
          run("info", "1-1.4", "--remote", f"127.0.0.1:{sp}", "--json"))
    check("device-list", "kelvarin list --code --json",
          run("list", "--code", code, "--relay", f"127.0.0.1:{rp}", "--json"))
    if LIBRARY:
        gateway_events(sp)
    relay.proc.send_signal(10)  # SIGUSR1
    codes = json.loads(relay.line(lambda l: l.startswith("[")))
    check("code-list", "kelvarin relay --json (SIGUSR1)", codes)
    if not codes:
        FAILS.append("the relay listed no code")
finally:
    if server:
        server.stop()
    relay.stop()

vhci_ports()

# The schemas refuse what the library never prints.
good = dict(local[0])
for key, value in [("vid", "0x12345"), ("pid", "046D"), ("speed", "fast"), ("class", "toaster"),
                   ("extra", 1), ("busid", "x" * 32)]:
    check("device", f"a device with {key}={value!r}", dict(good, **{key: value}), valid=False)
check("device", "a device without product", {k: v for k, v in good.items() if k != "product"},
      valid=False)
check("shared-list", "65 shared devices", [good] * 65, valid=False)
for entry in [{"code": "ABCDE1", "active": 1, "clients": 0},
              {"code": "ABCDEF", "active": 0, "clients": 0},
              {"code": "ABCDEF", "active": 1, "clients": -1}]:
    check("code-list", f"code entry {entry}", [entry], valid=False)
# The import list as the library writes it (an import needs a device that
# moves data, which the sample bus has not; tests/test_traffic.cpp checks
# the real list's fields).
check("imports-list", "import entries in the library's format",
      [{"busid": "1-3", "peer": "[::1]:50000", "since": 1767225600, "urbs": 12},
       {"busid": "1-1.2", "peer": "127.0.0.1:41234", "since": 1767225601, "urbs": 0}])
check("imports-list", "an import entry with a text time",
      [{"busid": "1-3", "peer": "[::1]:50000", "since": "now", "urbs": 12}], valid=False)

if FAILS:
    for f in FAILS:
        print("FAIL -", f)
    sys.exit(1)
print("all schema checks passed")
