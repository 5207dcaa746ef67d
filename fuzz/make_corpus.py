#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

A handful of small, valid messages per target (and a few near misses). Each
input starts with the selector byte that its target reads first; see the
comment at the top of fuzz/<target>.cpp. Run again after changing a seed.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def header(code, status=0, version=0x0111):
    return struct.pack(">HHI", version, code, status)


def entry(busid, path=b"/sys/bus/usb/devices/1-1", speed=3, vid=0x1234, pid=0x5678,
          bcd=0x0100, cls=0, sub=0, proto=0, conf=1, nconf=1, nif=1):
    e = path.ljust(256, b"\0")[:256] + busid.ljust(32, b"\0")[:32]
    e += struct.pack(">III", 1, 1, speed)
    e += struct.pack(">HHH", vid, pid, bcd)
    e += bytes([cls, sub, proto, conf, nconf, nif])
    assert len(e) == 312
    return e + bytes([cls, sub, proto, 0]) * nif


def devlist(entries, status=0):
    return header(0x0005, status) + struct.pack(">I", len(entries)) + b"".join(entries)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    # devlist_reply: selector (max, or bit 7 for the request check), message.
    three = [entry(b"1-1"), entry(b"1-2", speed=5, cls=9, nif=0),
             entry(b"2-1.4", cls=0xff, nif=3, path=b"")]
    write("devlist_reply", "empty", bytes([64]) + devlist([]))
    write("devlist_reply", "three", bytes([64]) + devlist(three))
    write("devlist_reply", "max_one", bytes([1]) + devlist(three))
    write("devlist_reply", "long_texts", bytes([64]) + devlist([entry(b"x" * 32, path=b"p" * 256)]))
    write("devlist_reply", "cut", bytes([64]) + devlist(three)[:700])
    write("devlist_reply", "status_1", bytes([64]) + devlist([], status=1))
    write("devlist_reply", "req", bytes([0x80]) + header(0x8005))
    write("devlist_reply", "req_import", bytes([0x80]) + header(0x8003) + b"1-1".ljust(32, b"\0"))

    # server_request: selector (bit 0 password, bit 1 harness handshake), bytes.
    word0 = b"\0\0\0\0"
    busid = lambda s: s.ljust(32, b"\0")
    write("server_request", "raw_devlist", bytes([0]) + word0 + header(0x8005))
    write("server_request", "raw_import", bytes([0]) + word0 + header(0x8003) + busid(b"1-3"))
    write("server_request", "raw_password", bytes([1]) + bytes(32) + header(0x8005))
    write("server_request", "devlist", bytes([2]) + header(0x8005))
    write("server_request", "import_shared", bytes([3]) + header(0x8003) + busid(b"1-1"))
    write("server_request", "import_unknown", bytes([2]) + header(0x8003) + busid(b"9-9"))
    write("server_request", "import_full_field", bytes([2]) + header(0x8003) + b"1-2" + b"\xff" * 29)
    write("server_request", "other_code", bytes([3]) + header(0x8002))

    # auth_client: selector (bit 0 client password), then the server's bytes.
    challenge = bytes(range(32))
    write("auth_client", "no_password", bytes([0]) + struct.pack(">I", 0) + challenge + word0)
    write("auth_client", "password", bytes([1]) + struct.pack(">I", 1) + challenge + word0)
    write("auth_client", "rejected", bytes([1]) + struct.pack(">I", 1) + challenge + struct.pack(">I", 1))
    write("auth_client", "flag_2_none", bytes([0]) + struct.pack(">I", 2) + challenge + word0)
    write("auth_client", "swapped_result", bytes([0]) + word0 + challenge + struct.pack("<I", 1))

    # auth_server: selector (bit 0 password, bit 1 answer), then the client's bytes.
    write("auth_server", "no_password", bytes([0]) + word0)
    write("auth_server", "password_right", bytes([3]) + bytes(32))
    write("auth_server", "password_wrong", bytes([3]) + b"\x01" + bytes(31))
    write("auth_server", "password_raw", bytes([1]) + bytes(32))
    write("auth_server", "short", bytes([3]) + bytes(7))

    # read_line: selector (buffer size 2 + low 7 bits; bit 7 unused), stream.
    write("read_line", "lines", bytes([126]) + b"REGISTER\r\nHEARTBEAT\n\nCONNECT ABCDEF\n")
    write("read_line", "cut", bytes([6]) + b"0123456789\nabcdef\n")
    write("read_line", "no_end", bytes([30]) + b"DISPATCH TK1000_123\nATTACH TK")
    write("read_line", "nul_cr", bytes([10]) + b"a\0b\r\r\nc\rd\n")
    write("read_line", "server_reader", bytes([0x80 | 62]) + b"CODE ABC234\nDISPATCH TK1001_0123\r\n")

    # json_escape: selector (cut size, ids), then text; NULs split device fields.
    write("json_escape", "plain", bytes([7]) + b"1-1\0Linux Foundation\0USB Root Hub\0high\0hub")
    write("json_escape", "escapes", bytes([3]) + b"q\"b\\s/\x01\x1f\x7f")
    write("json_escape", "utf8", bytes([40]) + "h\u00e9\u20ac\U0001f600\ufffd".encode())
    write("json_escape", "invalid_utf8", bytes([2]) + b"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82")
    write("json_escape", "long", bytes([255]) + b"\x01" * 40 + b"\0" + b"\xff" * 300)

    # relay_handler: the client's bytes; "$CODE$" is the live code.
    write("relay_handler", "register", b"REGISTER\nHEARTBEAT\nHEARTBEAT\r\n\n")
    write("relay_handler", "connect_live", b"CONNECT $CODE$\n" + bytes(4) + header(0x8005))
    write("relay_handler", "connect_unknown", b"CONNECT ZZZZZZ\n")
    write("relay_handler", "attach", b"ATTACH TK1000_000000000000000001\n")
    write("relay_handler", "other", b"HELLO\n")
    write("relay_handler", "no_line", b"REGISTER")

    # urb_stream: the client's URB stream after importing 1-1 (device id
    # 0x00010001; bulk 0x01/0x81, interrupt 0x82, iso 0x83/0x03 in alt 1).
    dev = 0x00010001

    def submit(seq, ep, direction, length, data=b"", setup=bytes(8), packets=-1, iso=(),
               flags=0):
        h = struct.pack(">IIIII", 1, seq, dev, direction, ep)
        h += struct.pack(">IIiii", flags, length, 0, packets, 0) + setup
        d = b"".join(struct.pack(">IIIi", *p) for p in iso)
        return h + data + d

    def unlink(seq, victim):
        return struct.pack(">IIIIII", 2, seq, dev, 0, 0, victim) + bytes(24)

    def setup(rtype, req, value, index, length):
        return struct.pack("<BBHHH", rtype, req, value, index, length)

    get_desc = submit(1, 0, 1, 18, setup=setup(0x80, 6, 0x0100, 0, 18))
    ping = submit(2, 0, 1, 8, setup=setup(0xc0, 1, 0x1234, 0x5678, 8))
    store = submit(3, 0, 0, 4, b"abcd", setup=setup(0x40, 2, 0, 0, 4))
    echo = submit(4, 1, 0, 16, bytes(range(16))) + submit(5, 1, 1, 64)
    alt1 = submit(6, 0, 0, 0, setup=setup(0x01, 0x0b, 1, 1, 0))
    iso_in = submit(7, 3, 1, 256, packets=2, iso=[(0, 128, 0, 0), (128, 128, 0, 0)])
    iso_out = submit(8, 3, 0, 64, bytes(64), packets=2, iso=[(0, 32, 0, 0), (32, 32, 0, 0)])
    pending = submit(9, 1, 1, 512) + unlink(10, 9)
    halt = submit(11, 0, 0, 0, setup=setup(0x02, 1, 0, 0x81, 0))
    write("urb_stream", "control", get_desc + ping + store)
    write("urb_stream", "bulk_echo", echo)
    write("urb_stream", "iso", alt1 + iso_in + iso_out)
    write("urb_stream", "unlink", pending + unlink(12, 2))
    write("urb_stream", "states", halt + submit(13, 0, 0, 0, setup=setup(0x00, 9, 1, 0, 0)))
    write("urb_stream", "interrupt", submit(14, 2, 1, 8) + ping)
    write("urb_stream", "too_long", submit(15, 1, 1, 0x1000001) + ping)
    write("urb_stream", "bad_command", struct.pack(">IIIII", 9, 1, dev, 0, 0) + bytes(28))
    # Three 16 MiB IN transfers fill the in-flight bytes: what follows is
    # read ahead (a state change holds the rest) and unlinked from there or
    # from the device.
    full = b"".join(submit(20 + i, 1, 1, 0x1000000) for i in range(4))
    ahead = submit(24, 1, 0, 16, bytes(16)) + submit(25, 0, 0, 0, setup=setup(0x01, 0x0b, 1, 1, 0))
    write("urb_stream", "waiting", full + ahead + submit(26, 0, 1, 8, setup=setup(0xc0, 1, 0, 0, 8))
          + unlink(27, 24) + unlink(28, 20))
    return 0


if __name__ == "__main__":
    sys.exit(main())
