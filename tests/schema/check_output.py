"""Checks every JSON that kelvarin and the library print against the schemas
in docs/schema, on the sample bus: the local list and a local device, a
server's shared list (as serve prints it), the same list and one device as a
client gets them directly and by pairing code, and the relay's code list.
Also checks that each schema is a valid Draft 2020-12 schema and refuses
what it should, so that a schema that accepts anything fails too.

usage: python3 check_output.py KELVARIN SCHEMA_DIR   (under umockdev-run)
"""

import glob
import json
import os
import select
import socket
import subprocess
import sys
import time

import jsonschema

KELVARIN, SCHEMA_DIR = sys.argv[1], sys.argv[2]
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
    relay.proc.send_signal(10)  # SIGUSR1
    codes = json.loads(relay.line(lambda l: l.startswith("[")))
    check("code-list", "kelvarin relay --json (SIGUSR1)", codes)
    if not codes:
        FAILS.append("the relay listed no code")
finally:
    if server:
        server.stop()
    relay.stop()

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
