"""Tests of kelvarin_usbip against the built library (KELVARIN_USBIP_LIB) on the
sample bus: run them under umockdev-run, as scripts/test does through
tests/cli/with_sample_bus.sh. Servers and relays run in this process on free
loopback ports."""

import ctypes
import hashlib
import os
import re
import socket
import threading
import unittest

import kelvarin_usbip as ku

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "..", "include", "usbip.h")
KEYBOARD = ("0x046d", "0xc31c")
FLASH = ("0x0781", "0x5583")
SAMPLE_IDS = {("0x1d6b", "0x0002"), ("0x05e3", "0x0610"), KEYBOARD, FLASH, ("0x046d", "0x0825")}

lib = None


def setUpModule():
    global lib
    lib = ku.load()
    lib.init()
    ids = {(d["vid"], d["pid"]) for d in lib.list_local()}
    if not SAMPLE_IDS <= ids:
        raise RuntimeError("the sample bus is not visible; run under tests/cli/with_sample_bus.sh")


def tearDownModule():
    lib.cleanup()


def busid_of(ids):
    return next(d["busid"] for d in lib.list_local() if (d["vid"], d["pid"]) == ids)


class Declarations(unittest.TestCase):
    def test_every_exported_function_is_declared_and_resolves(self):
        with open(HEADER) as f:
            text = f.read()
        exported = set(re.findall(r"USBIP_API[^;]*?\b(usbip_\w+)\s*\(", text))
        self.assertGreater(len(exported), 50)
        self.assertEqual(exported, set(ku.FUNCTIONS))
        for name in exported:
            self.assertIsNotNone(getattr(lib.raw, name), name)

    def test_device_record_layout_matches_the_library(self):
        d = ku.Device()
        d.busid, d.idVendor, d.idProduct = b"7-1", 0x1D6B, 0x0002
        d.vendor, d.product = b'Acme "Q"', b"P" * 255
        d.speed_name, d.class_name = b"high", b"hub"
        raw = ctypes_text(lib, d)
        self.assertTrue(raw.startswith('{"busid":"7-1","vid":"0x1d6b","pid":"0x0002",'
                                       '"vendor":"Acme \\"Q\\"","product":"PPP'), raw)
        self.assertEqual(lib.dev_to_json(d), {"busid": "7-1", "vid": "0x1d6b", "pid": "0x0002",
                                              "vendor": 'Acme "Q"', "product": "P" * 255,
                                              "speed": "high", "class": "hub"})

    def test_records_read_from_the_library_match_its_json(self):
        listed = lib.list_local()
        self.assertEqual(lib.enum_count(), len(listed))
        for i, obj in enumerate(listed):
            rec = lib.enum_device(i)
            self.assertEqual(lib.dev_to_json(rec), obj)
            self.assertEqual(rec.path.decode(), "/sys/bus/usb/devices/" + obj["busid"])
            self.assertEqual("0x%04x" % rec.idVendor, obj["vid"])


def ctypes_text(library, device):
    """The raw text usbip_dev_to_json writes for a record."""
    buf = ctypes.create_string_buffer(2048)
    library.raw.usbip_dev_to_json(ctypes.byref(device), buf, 2048)
    return buf.value.decode()


class LocalDevices(unittest.TestCase):
    def test_list_count_info_and_lookups_agree(self):
        listed = lib.list_local()
        self.assertTrue(SAMPLE_IDS <= {(d["vid"], d["pid"]) for d in listed})
        self.assertEqual(lib.local_device_count(), len(listed))
        self.assertEqual([lib.local_device_info(i) for i in range(len(listed))], listed)
        for bad in (-1, len(listed)):
            with self.assertRaises(IndexError):
                lib.local_device_info(bad)
        self.assertIsNone(lib.enum_device(len(listed)))
        kb = lib.find_local(busid_of(KEYBOARD))
        self.assertEqual((kb.idVendor, kb.idProduct), (0x046D, 0xC31C))
        self.assertIsNone(lib.find_local("9-99"))

    def test_names_come_from_sysfs_where_strings_cannot_be_read(self):
        names = {(d["vid"], d["pid"]): (d["vendor"], d["product"]) for d in lib.list_local()}
        self.assertEqual(names[KEYBOARD], ("Logitech", "USB Keyboard"))
        self.assertEqual(names[FLASH], ("SanDisk", "Ultra Fit"))

    def test_bus_ids_are_the_kernels_names(self):
        want = {("0x1d6b", "0x0002"): "usb1", ("0x05e3", "0x0610"): "1-1", KEYBOARD: "1-1.2",
                FLASH: "1-3", ("0x046d", "0x0825"): "1-1.4", ("0x2109", "0x2812"): "1-1.1",
                ("0x046d", "0x0a44"): "1-1.1.3"}
        self.assertEqual({ids: busid_of(ids) for ids in want}, want)
        for busid in want.values():
            # The path names the device's own sysfs folder, whose devpath is
            # the port chain.
            with open(lib.find_local(busid).path.decode() + "/devpath") as f:
                self.assertEqual(f.read().strip(), busid.partition("-")[2] or "0", busid)


class Errors(unittest.TestCase):
    def test_failures_raise_with_the_last_error(self):
        cases = [
            ("share unknown", lambda: lib.server_share("9-99"), "usbip_server_share",
             "Device '9-99' not found locally to share"),
            ("share empty", lambda: lib.server_share(""), "usbip_server_share",
             "Invalid busid provided"),
            ("unshare unknown", lambda: lib.server_unshare("9-99"), "usbip_server_unshare",
             "Device '9-99' is not shared"),
            ("list port 0", lambda: lib.client_list_remote("127.0.0.1", 0),
             "usbip_client_list_remote", "Invalid host or port"),
            ("info port 0", lambda: lib.client_device_info("127.0.0.1", 0, "1-1"),
             "usbip_client_device_info", "Invalid parameters for client_device_info"),
            ("by code port 0", lambda: lib.client_list_by_code("127.0.0.1", 0, "ABCDEF"),
             "usbip_client_list_by_code", "Invalid relay parameters"),
            ("register port 0", lambda: lib.server_register_relay("127.0.0.1", 0),
             "usbip_server_register_relay", "Invalid relay host or port"),
        ]
        for name, call, function, message in cases:
            with self.subTest(name):
                with self.assertRaises(ku.UsbipError) as cm:
                    call()
                self.assertEqual((cm.exception.function, cm.exception.message), (function, message))
                self.assertIn(message, str(cm.exception))
                self.assertEqual(lib.last_error(), message)

    def test_last_error_is_per_thread_and_taken_literally(self):
        lib.set_last_error("100% %s %n sure")
        self.assertEqual(lib.last_error(), "100% %s %n sure")
        seen = []
        t = threading.Thread(target=lambda: (lib.set_last_error("other thread"),
                                             seen.append(lib.last_error())))
        t.start()
        t.join(10)
        self.assertEqual(seen, ["other thread"])
        self.assertEqual(lib.last_error(), "100% %s %n sure")


class Digests(unittest.TestCase):
    def test_sha256_and_password_digest(self):
        for data in (b"", b"abc", bytes(range(256)) * 5):
            self.assertEqual(lib.sha256(data), hashlib.sha256(data).digest())
        self.assertEqual(lib.hash_password("s3cret"), hashlib.sha256(b"s3cret").hexdigest())
        self.assertEqual(lib.hash_password(""), "")
        self.assertEqual(lib.hash_password(None), "")


class ServerAndClient(unittest.TestCase):
    PASSWORD = "py-secret"

    def setUp(self):
        self.port = lib.server_start(0, self.PASSWORD)
        self.addCleanup(lib.server_stop)
        self.shared = [busid_of(KEYBOARD), busid_of(FLASH)]
        for b in self.shared:
            lib.server_share(b)

    def test_remote_list_and_info_with_the_password(self):
        local = {d["busid"]: d for d in lib.list_local()}
        self.assertEqual(lib.server_shared(), [local[b] for b in self.shared])
        remote = lib.client_list_remote("127.0.0.1", self.port, self.PASSWORD)
        self.assertEqual([d["busid"] for d in remote], self.shared)
        self.assertEqual([(d["vid"], d["pid"]) for d in remote], [KEYBOARD, FLASH])
        # Both are of class 0: named by their first interface on both sides.
        self.assertEqual([d["class"] for d in remote], ["hid", "mass-storage"])
        self.assertEqual([d["class"] for d in remote], [local[b]["class"] for b in self.shared])
        one = lib.client_device_info("127.0.0.1", self.port, self.shared[1], self.PASSWORD)
        self.assertEqual(one, remote[1])
        lib.server_unshare(self.shared[0])
        self.assertEqual([d["busid"] for d in
                          lib.client_list_remote("127.0.0.1", self.port, self.PASSWORD)],
                         self.shared[1:])

    def test_connection_limit_of_the_running_server(self):
        fits, wanted = lib.server_connection_limit()
        self.assertEqual(wanted, 16384)
        self.assertTrue(0 < fits <= wanted, fits)
        lib.server_stop()
        self.assertEqual(lib.server_connection_limit(), (0, 16384))

    def test_refusals_raise_with_the_reason(self):
        cases = [
            ("no password", lambda: lib.client_list_remote("127.0.0.1", self.port),
             "Server requires password authentication but none was provided"),
            ("wrong password", lambda: lib.client_list_remote("127.0.0.1", self.port, "nope"),
             "Authentication rejected by server (invalid password)"),
            ("unknown busid", lambda: lib.client_device_info("127.0.0.1", self.port, "7-77",
                                                             self.PASSWORD),
             "Remote device with busid '7-77' not found"),
        ]
        for name, call, message in cases:
            with self.subTest(name):
                with self.assertRaises(ku.UsbipError) as cm:
                    call()
                self.assertEqual(cm.exception.message, message)

    def test_a_conversation_driven_step_by_step(self):
        with lib.connect("127.0.0.1", self.port) as conn:
            self.assertEqual((conn.target, conn.phase), ("127.0.0.1:%d" % self.port, "connect"))
            self.assertGreater(conn.remaining_ms(), 0)
            self.assertFalse(conn.deadline_hit())
            conn.set_phase("authentication handshake")
            conn.auth_client(self.PASSWORD)
            conn.send_devlist_request()
            records = conn.recv_devlist_reply()
        self.assertEqual(conn.fd, -1)
        self.assertEqual([r.busid.decode() for r in records], self.shared)
        self.assertEqual([(r.idVendor, r.idProduct) for r in records],
                         [(0x046D, 0xC31C), (0x0781, 0x5583)])

    def test_a_host_hands_a_socket_to_the_connection_handler(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            client = socket.create_connection(listener.getsockname(), timeout=10)
            served, _ = listener.accept()
        worker = threading.Thread(target=lib.server_handle_client_socket, args=(served.detach(),))
        worker.start()
        with lib.accept(client.detach()) as conn:
            conn.auth_client(self.PASSWORD)
            conn.send_devlist_request()
            records = conn.recv_devlist_reply()
        worker.join(10)
        self.assertFalse(worker.is_alive())
        self.assertEqual([r.busid.decode() for r in records], self.shared)

    def test_a_silent_server_times_out_after_the_client_timeout(self):
        self.assertEqual(lib.set_client_timeout(0), 10000)
        self.assertEqual(lib.set_client_timeout(1200), 1200)
        self.addCleanup(lib.set_client_timeout, 10000)
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(1)
            port = silent.getsockname()[1]
            with self.assertRaises(ku.UsbipError) as cm:
                lib.client_list_remote("127.0.0.1", port, self.PASSWORD)
        self.assertEqual(cm.exception.message,
                         "Timed out after 1s connecting to 127.0.0.1:%d (server accepted the "
                         "connection but sent no response - check the port and that the server "
                         "is running)" % port)


class TlsServer(unittest.TestCase):
    def test_tls_list_round_trip(self):
        port = lib.server_start(0, "tls-pw", tls=True)
        self.addCleanup(lib.server_stop)
        lib.server_share(busid_of(KEYBOARD))
        remote = lib.client_list_remote("127.0.0.1", port, "tls-pw", tls=True)
        self.assertEqual([(d["vid"], d["pid"]) for d in remote], [KEYBOARD])


class RelayPairing(unittest.TestCase):
    def test_register_list_codes_and_list_by_code(self):
        rport = lib.relay_start(0)
        self.addCleanup(lib.relay_stop)
        sport = lib.server_start(0, "relay-pw")
        self.addCleanup(lib.server_stop)
        lib.server_share(busid_of(FLASH))
        code = lib.server_register_relay("127.0.0.1", rport)
        self.assertRegex(code, r"^[ABCDEFGHJKLMNPQRSTUVWXYZ2-9]{6}$")
        self.assertEqual(lib.relay_codes(), [{"code": code, "active": 1, "clients": 0}])
        by_code = lib.client_list_by_code("127.0.0.1", rport, code, "relay-pw")
        self.assertEqual(by_code, lib.client_list_remote("127.0.0.1", sport, "relay-pw"))
        self.assertEqual(lib.relay_codes(), [{"code": code, "active": 1, "clients": 1}])
        with self.assertRaises(ku.UsbipError) as cm:
            lib.client_list_by_code("127.0.0.1", rport, "ZZZZZZ" if code != "ZZZZZZ" else "YYYYYY",
                                    "relay-pw")
        self.assertEqual(cm.exception.message, "Relay returned: ERROR Code not found")


if __name__ == "__main__":
    unittest.main()
