"""Python access to the kelvarin-usbip shared library, standard library only.

    import kelvarin_usbip

    with kelvarin_usbip.load() as usb:          # usbip_init ... usbip_cleanup
        for dev in usb.list_local():
            print(dev["busid"], dev["vid"], dev["pid"], dev["product"])
        usb.server_start(3240, password="s3cret")
        usb.server_share("1-3")
        code = usb.server_register_relay("relay.example.org", 3241)

Every exported function of include/usbip.h is declared on ``Library.raw``
(a ctypes.CDLL) with its argument and result types. The methods of
``Library`` wrap them: JSON results come back parsed, texts are str, and a
failure raises UsbipError carrying the library's last error. The library's
returned texts live in per-thread buffers; the wrappers copy them before
returning, so the Python values stay valid.

The library file is, in this order: the path given to load(), the
environment variable KELVARIN_USBIP_LIB, or libkelvarin-usbip.so.1 found by
the dynamic loader.
"""

import ctypes
import json
import os
from importlib.metadata import PackageNotFoundError, version as _version

try:  # the library's version, as the installed package records it
    __version__ = _version("kelvarin-usbip")
except PackageNotFoundError:  # used from the source tree
    __version__ = "unknown"

__all__ = ["UsbipError", "Device", "Conn", "Library", "Connection", "load", "FUNCTIONS",
           "__version__"]

DEFAULT_LIBRARY = "libkelvarin-usbip.so.1"
MAX_DEVICES = 64


class UsbipError(Exception):
    """A library call failed; ``message`` is usbip_last_error() at that moment."""

    def __init__(self, function, message):
        super().__init__(f"{function}: {message}" if message else function)
        self.function = function
        self.message = message


class Device(ctypes.Structure):
    """struct usbip_device."""

    _fields_ = [
        ("busid", ctypes.c_char * 32),
        ("path", ctypes.c_char * 256),
        ("idVendor", ctypes.c_uint16),
        ("idProduct", ctypes.c_uint16),
        ("bcdDevice", ctypes.c_uint16),
        ("bDeviceClass", ctypes.c_uint8),
        ("bDeviceSubClass", ctypes.c_uint8),
        ("bDeviceProtocol", ctypes.c_uint8),
        ("bConfigurationValue", ctypes.c_uint8),
        ("bNumConfigurations", ctypes.c_uint8),
        ("bNumInterfaces", ctypes.c_uint8),
        ("speed", ctypes.c_int32),
        ("vendor", ctypes.c_char * 256),
        ("product", ctypes.c_char * 256),
        ("speed_name", ctypes.c_char * 16),
        ("class_name", ctypes.c_char * 32),
    ]

    def as_dict(self):
        """Every field, texts decoded."""
        out = {}
        for name, _ in self._fields_:
            value = getattr(self, name)
            out[name] = value.decode("utf-8", "replace") if isinstance(value, bytes) else value
        return out

    def __repr__(self):
        return (f"Device(busid={self.busid.decode(errors='replace')!r}, "
                f"id={self.idVendor:04x}:{self.idProduct:04x})")


class Conn(ctypes.Structure):
    """struct usbip_conn; the TLS pointers are opaque."""

    _fields_ = [
        ("fd", ctypes.c_int),
        ("tls_active", ctypes.c_int),
        ("ssl", ctypes.c_void_p),
        ("ssl_conf", ctypes.c_void_p),
        ("net_ctx", ctypes.c_void_p),
        ("deadline_ms", ctypes.c_int64),
        ("target", ctypes.c_char * 64),
        ("phase", ctypes.c_char * 32),
        ("timed_out", ctypes.c_int),
    ]


_int, _void, _str, _ptr = ctypes.c_int, None, ctypes.c_char_p, ctypes.c_void_p
_dev_p = ctypes.POINTER(Device)
_conn_p = ctypes.POINTER(Conn)

# name: (result type, argument types), for every exported function.
FUNCTIONS = {
    "usbip_init": (_int, []),
    "usbip_cleanup": (_void, []),
    "usbip_last_error": (_str, []),
    # Variadic: always called with the format "%s" and one text.
    "usbip_set_last_error": (_void, [_str, _str]),
    "usbip_protocol_version": (_int, []),
    "usbip_dev_to_json": (_int, [_dev_p, ctypes.c_char_p, ctypes.c_size_t]),
    "usbip_enum_init": (_int, []),
    "usbip_enum_refresh": (_int, []),
    "usbip_enum_cleanup": (_void, []),
    "usbip_enum_get_count": (_int, []),
    "usbip_enum_get_device": (_dev_p, [_int]),
    "usbip_enum_find_by_busid": (_dev_p, [_str]),
    "usbip_list_local_devices": (_str, []),
    "usbip_local_device_count": (_int, []),
    "usbip_local_device_info": (_str, [_int]),
    "usbip_client_timeout_ms": (_int, []),
    "usbip_client_set_timeout_value": (_void, [_int]),
    "usbip_client_set_timeout": (_int, [_int]),
    "usbip_conn_connect": (_int, [_conn_p, _str, _int]),
    "usbip_conn_connect_deadline": (_int, [_conn_p, _str, _int]),
    "usbip_conn_set_phase": (_void, [_conn_p, _str]),
    "usbip_conn_remaining_ms": (ctypes.c_int64, [_conn_p]),
    "usbip_conn_deadline_hit": (_int, [_conn_p]),
    "usbip_conn_restore_error": (_void, [_conn_p]),
    "usbip_conn_send_all": (_int, [_conn_p, _ptr, ctypes.c_size_t]),
    "usbip_conn_recv_all": (_int, [_conn_p, _ptr, ctypes.c_size_t]),
    "usbip_conn_close": (_void, [_conn_p]),
    "usbip_tls_init": (_int, []),
    "usbip_tls_cleanup": (_void, []),
    "usbip_tls_generate_cert": (_int, []),
    "usbip_tls_wrap_server": (_int, [_conn_p]),
    "usbip_tls_wrap_client": (_int, [_conn_p]),
    "usbip_calc_sha256": (_int, [_ptr, ctypes.c_size_t, ctypes.c_char_p]),
    "usbip_hash_password": (_int, [_str, ctypes.c_char_p]),
    "usbip_auth_handshake_server": (_int, [_conn_p, _str]),
    "usbip_auth_handshake_client": (_int, [_conn_p, _str]),
    "usbip_send_op_req_devlist": (_int, [_conn_p]),
    "usbip_recv_op_req_devlist": (_int, [_conn_p]),
    "usbip_send_op_rep_devlist": (_int, [_conn_p, _dev_p, _int]),
    "usbip_recv_op_rep_devlist": (_int, [_conn_p, _dev_p, _int, ctypes.POINTER(_int)]),
    "usbip_server_set_listen_address": (_int, [_str]),
    "usbip_server_start": (_int, [_int, _str, _int]),
    "usbip_server_port": (_int, []),
    "usbip_server_stop": (_void, []),
    "usbip_server_set_stock_listener": (_int, [_str, _int]),
    "usbip_server_set_stock_allow": (_int, [_str]),
    "usbip_server_stock_port": (_int, []),
    "usbip_server_share": (_int, [_str]),
    "usbip_server_unshare": (_int, [_str]),
    "usbip_server_list_shared": (_str, []),
    "usbip_server_handle_client_socket": (_ptr, [_int]),
    "usbip_server_register_relay": (_str, [_str, _int, _str]),
    "usbip_relay_set_listen_address": (_int, [_str]),
    "usbip_relay_start": (_int, [_int]),
    "usbip_relay_port": (_int, []),
    "usbip_relay_stop": (_void, []),
    "usbip_relay_list_codes": (_str, []),
    "usbip_relay_set_limit": (_int, [_str, _int]),
    "usbip_relay_list_limited": (_str, []),
    "usbip_client_list_remote": (_str, [_str, _int, _str, _int]),
    "usbip_client_device_info": (_str, [_str, _int, _str, _str, _int]),
    "usbip_client_list_by_code": (_str, [_str, _int, _str, _str]),
    "usbip_client_list_by_code_tls": (_str, [_str, _int, _str, _str, _int]),
    "usbip_client_set_tls_fingerprint": (_int, [_str]),
    "usbip_client_last_tls_fingerprint": (_str, []),
    "usbip_tls_generate_identity": (_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                           ctypes.c_size_t]),
    "usbip_server_set_tls_identity": (_int, [_str, _str]),
    "usbip_server_tls_fingerprint": (_str, []),
    "usbip_server_set_traffic": (_int, [_int]),
    "usbip_server_list_imports": (_str, []),
    "usbip_client_import": (_int, [_str, _int, _str, _str, _int, _dev_p]),
    "usbip_client_import_by_code": (_int, [_str, _int, _str, _str, _str, _int, _dev_p]),
    "usbip_client_last_import_devid": (ctypes.c_uint32, []),
    "usbip_stream_join": (_int, [_int, _int, _int]),
    "usbip_gateway_start": (_int, [_str, _int, _str, _int, _str, _str, _int]),
    "usbip_gateway_stop": (_void, []),
    "usbip_gateway_take_events": (_str, []),
    "usbip_vhci_attach": (_int, [_str, _int, ctypes.c_uint32, _int]),
    "usbip_vhci_list_ports": (_str, [_str]),
    "usbip_vhci_detach": (_int, [_str, _int]),
    "usbip_server_relay_state": (_str, []),
    "usbip_server_set_guess_limits": (_int, [_int, _int, _int]),
    "usbip_server_list_limited": (_str, []),
    "usbip_server_set_limit": (_int, [_str, _int]),
    "usbip_server_connection_limit": (_int, [ctypes.POINTER(_int)]),
}


def _text(s):
    """str or None to what a const char * parameter takes."""
    if s is None:
        return None
    return s.encode("utf-8") if isinstance(s, str) else bytes(s)


def _decode(b):
    return b.decode("utf-8", "replace")


def _copy(dev):
    """A Python-owned copy of a record the library points to."""
    out = Device()
    ctypes.memmove(ctypes.byref(out), ctypes.byref(dev), ctypes.sizeof(Device))
    return out


def _devices(devices):
    arr = (Device * max(len(devices), 1))()
    for i, d in enumerate(devices):
        arr[i] = d
    return arr


class Library:
    """The loaded library. As a context manager it runs init and cleanup."""

    def __init__(self, path=None):
        path = path or os.environ.get("KELVARIN_USBIP_LIB") or DEFAULT_LIBRARY
        self.path = path
        self.raw = ctypes.CDLL(path)
        for name, (restype, argtypes) in FUNCTIONS.items():
            fn = getattr(self.raw, name)
            fn.restype = restype
            fn.argtypes = argtypes

    def __enter__(self):
        self.init()
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    # -- errors ---------------------------------------------------------------

    def last_error(self):
        return _decode(self.raw.usbip_last_error() or b"")

    def set_last_error(self, message):
        self.raw.usbip_set_last_error(b"%s", _text(message))

    def _fail(self, function):
        raise UsbipError(function, self.last_error())

    def _check(self, function, rc):
        if rc != 0:
            self._fail(function)

    def _json(self, function, result):
        if result is None:
            self._fail(function)
        return json.loads(_decode(result))

    # -- lifecycle ------------------------------------------------------------

    def init(self):
        self._check("usbip_init", self.raw.usbip_init())

    def cleanup(self):
        self.raw.usbip_cleanup()

    def protocol_version(self):
        return self.raw.usbip_protocol_version()

    # -- devices --------------------------------------------------------------

    def dev_to_json(self, device):
        """The library's JSON object of a Device, parsed."""
        size = 4096
        while True:
            buf = ctypes.create_string_buffer(size)
            n = self.raw.usbip_dev_to_json(ctypes.byref(device), buf, size)
            if n < size:
                return json.loads(_decode(buf.value))
            size = n + 1

    def enum_init(self):
        self._check("usbip_enum_init", self.raw.usbip_enum_init())

    def enum_refresh(self):
        return self.raw.usbip_enum_refresh()

    def enum_cleanup(self):
        self.raw.usbip_enum_cleanup()

    def enum_count(self):
        return self.raw.usbip_enum_get_count()

    def enum_device(self, index):
        """A copy of the table row, or None when the index is out of range."""
        p = self.raw.usbip_enum_get_device(index)
        return _copy(p.contents) if p else None

    def find_local(self, busid):
        """A copy of the local record with this bus id, or None."""
        p = self.raw.usbip_enum_find_by_busid(_text(busid))
        return _copy(p.contents) if p else None

    def list_local(self):
        """Enumerates again and returns the local devices."""
        return json.loads(_decode(self.raw.usbip_list_local_devices()))

    def local_device_count(self):
        return self.raw.usbip_local_device_count()

    def local_device_info(self, index):
        result = self.raw.usbip_local_device_info(index)
        if result is None:
            raise IndexError(f"no local device at index {index}")
        return json.loads(_decode(result))

    # -- digests --------------------------------------------------------------

    def sha256(self, data):
        digest = ctypes.create_string_buffer(32)
        data = bytes(data)
        self._check("usbip_calc_sha256", self.raw.usbip_calc_sha256(data, len(data), digest))
        return digest.raw

    def hash_password(self, password):
        """The 64-character hex digest; "" for no password."""
        out = ctypes.create_string_buffer(65)
        self._check("usbip_hash_password", self.raw.usbip_hash_password(_text(password), out))
        return _decode(out.value)

    # -- client timeout -------------------------------------------------------

    def client_timeout_ms(self):
        return self.raw.usbip_client_timeout_ms()

    def set_client_timeout(self, ms):
        """Stores ms (10000 when ms <= 0) and returns what is now stored."""
        return self.raw.usbip_client_set_timeout(int(ms))

    def set_client_timeout_value(self, ms):
        self.raw.usbip_client_set_timeout_value(int(ms))

    # -- TLS ------------------------------------------------------------------

    def tls_init(self):
        self._check("usbip_tls_init", self.raw.usbip_tls_init())

    def tls_cleanup(self):
        self.raw.usbip_tls_cleanup()

    def tls_generate_cert(self):
        self._check("usbip_tls_generate_cert", self.raw.usbip_tls_generate_cert())

    # -- server ---------------------------------------------------------------

    def server_set_listen_address(self, addr):
        """The address the next server_start binds; None for 0.0.0.0."""
        self._check("usbip_server_set_listen_address",
                    self.raw.usbip_server_set_listen_address(_text(addr)))

    def server_start(self, port=0, password=None, tls=False):
        """Starts the server; port 0 lets the kernel pick one. The port."""
        self._check("usbip_server_start",
                    self.raw.usbip_server_start(port, _text(password), 1 if tls else 0))
        return self.raw.usbip_server_port()

    def server_stop(self):
        self.raw.usbip_server_stop()

    def server_set_stock_listener(self, addr, port):
        """Plain USB/IP for stock clients at the next start; port -1 for off."""
        self._check("usbip_server_set_stock_listener",
                    self.raw.usbip_server_set_stock_listener(_text(addr), port))

    def server_set_stock_allow(self, ranges):
        """The CIDR ranges (a list or one text) the stock listener serves;
        None for loopback only."""
        if ranges is not None and not isinstance(ranges, str):
            ranges = ",".join(ranges)
        self._check("usbip_server_set_stock_allow",
                    self.raw.usbip_server_set_stock_allow(_text(ranges)))

    def server_stock_port(self):
        """The stock listener's port, or None when none is open."""
        port = self.raw.usbip_server_stock_port()
        return None if port < 0 else port

    def server_share(self, busid):
        self._check("usbip_server_share", self.raw.usbip_server_share(_text(busid)))

    def server_unshare(self, busid):
        self._check("usbip_server_unshare", self.raw.usbip_server_unshare(_text(busid)))

    def server_shared(self):
        return json.loads(_decode(self.raw.usbip_server_list_shared()))

    def server_handle_client_socket(self, fd):
        """Serves one connected socket on this thread; the library closes it.
        Pass a descriptor you have given up (socket.detach())."""
        self.raw.usbip_server_handle_client_socket(fd)

    def server_register_relay(self, relay_host, relay_port, password=None):
        """Registers the server with a relay and returns the pairing code."""
        code = self.raw.usbip_server_register_relay(_text(relay_host), relay_port,
                                                    _text(password))
        if code is None:
            self._fail("usbip_server_register_relay")
        return _decode(code)

    def server_set_guess_limits(self, burst=0, refill_ms=0, max_wait_ms=0):
        """Limits on failed password handshakes per source address; 0 keeps
        a default (10 at once, one more a second, waits up to 60 s)."""
        self.raw.usbip_server_set_guess_limits(burst, refill_ms, max_wait_ms)

    def server_set_limit(self, name, value=0):
        """Sets "connections_per_address" (default 64), "handshake_ms"
        (default 10000), "max_connections" (default 16384) or
        "guess_budget_per_s" (default 64); 0 or less
        restores the default."""
        self._check("usbip_server_set_limit",
                    self.raw.usbip_server_set_limit(_text(name), value))

    def server_connection_limit(self):
        """(connections served at once, max_connections): the first is lower
        when the descriptor limit leaves room for fewer; 0 while no server
        runs."""
        wanted = _int(0)
        fits = self.raw.usbip_server_connection_limit(ctypes.byref(wanted))
        return fits, wanted.value

    def server_limited(self):
        """[{"address", "failures", "delayed", "refused", "limited", "since"}]"""
        return json.loads(_decode(self.raw.usbip_server_list_limited()))

    def server_relay_state(self):
        """{"state": "registered"|"reconnecting"|"none", "code", "relay",
        "attempts", "since"}: the code changes when the registration is made
        again after its relay was lost."""
        return json.loads(_decode(self.raw.usbip_server_relay_state()))

    # -- relay ----------------------------------------------------------------

    def relay_set_listen_address(self, addr):
        """The address the next relay_start binds; None for 0.0.0.0."""
        self._check("usbip_relay_set_listen_address",
                    self.raw.usbip_relay_set_listen_address(_text(addr)))

    def relay_start(self, port=0):
        """Starts the relay; port 0 lets the kernel pick one. The port."""
        self._check("usbip_relay_start", self.raw.usbip_relay_start(port))
        return self.raw.usbip_relay_port()

    def relay_stop(self):
        self.raw.usbip_relay_stop()

    def relay_codes(self):
        """[{"code": ..., "active": 1, "clients": n}, ...]"""
        return json.loads(_decode(self.raw.usbip_relay_list_codes()))

    def relay_set_limit(self, name, value):
        """A relay limit by name ("max_registrations", "first_line_ms", ...);
        0 or less restores its default."""
        self._check("usbip_relay_set_limit", self.raw.usbip_relay_set_limit(_text(name), value))

    def relay_limited(self):
        """[{"address", "failures", "delayed", "refused", "limited", "since"}]"""
        return json.loads(_decode(self.raw.usbip_relay_list_limited()))

    # -- client ---------------------------------------------------------------

    def client_list_remote(self, host, port, password=None, tls=False):
        return self._json("usbip_client_list_remote", self.raw.usbip_client_list_remote(
            _text(host), port, _text(password), 1 if tls else 0))

    def client_device_info(self, host, port, busid, password=None, tls=False):
        return self._json("usbip_client_device_info", self.raw.usbip_client_device_info(
            _text(host), port, _text(busid), _text(password), 1 if tls else 0))

    def client_list_by_code(self, relay_host, relay_port, code, password=None):
        return self._json("usbip_client_list_by_code", self.raw.usbip_client_list_by_code(
            _text(relay_host), relay_port, _text(code), _text(password)))

    # -- connections ----------------------------------------------------------

    def connect(self, host, port, deadline=True):
        """A Connection to host:port, under the client timeout when deadline."""
        conn = Connection(self)
        fn = self.raw.usbip_conn_connect_deadline if deadline else self.raw.usbip_conn_connect
        if fn(ctypes.byref(conn.record), _text(host), port) != 0:
            self._fail(fn.__name__)
        return conn

    def accept(self, fd):
        """A server-side Connection over a connected socket that it then owns."""
        conn = Connection(self)
        conn.record.fd = fd
        return conn


class Connection:
    """A usbip_conn record for driving a conversation step by step. Closed by
    close() or at the end of a with block."""

    def __init__(self, library):
        self._lib = library
        self._raw = library.raw
        self.record = Conn()
        self.record.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _ref(self):
        return ctypes.byref(self.record)

    def _check(self, function, rc):
        if rc != 0:
            raise UsbipError(function, self._lib.last_error())

    @property
    def fd(self):
        return self.record.fd

    @property
    def tls_active(self):
        return bool(self.record.tls_active)

    @property
    def target(self):
        return _decode(self.record.target)

    @property
    def phase(self):
        return _decode(self.record.phase)

    @property
    def timed_out(self):
        return bool(self.record.timed_out)

    def set_phase(self, phase):
        self._raw.usbip_conn_set_phase(self._ref(), _text(phase))

    def remaining_ms(self):
        return self._raw.usbip_conn_remaining_ms(self._ref())

    def deadline_hit(self):
        return bool(self._raw.usbip_conn_deadline_hit(self._ref()))

    def restore_error(self):
        self._raw.usbip_conn_restore_error(self._ref())

    def send_all(self, data):
        data = bytes(data)
        self._check("usbip_conn_send_all", self._raw.usbip_conn_send_all(self._ref(), data, len(data)))

    def recv_all(self, size):
        buf = ctypes.create_string_buffer(size)
        self._check("usbip_conn_recv_all", self._raw.usbip_conn_recv_all(self._ref(), buf, size))
        return buf.raw

    def close(self):
        self._raw.usbip_conn_close(self._ref())

    def tls_wrap_client(self):
        self._check("usbip_tls_wrap_client", self._raw.usbip_tls_wrap_client(self._ref()))

    def tls_wrap_server(self):
        self._check("usbip_tls_wrap_server", self._raw.usbip_tls_wrap_server(self._ref()))

    def auth_client(self, password=None):
        self._check("usbip_auth_handshake_client",
                    self._raw.usbip_auth_handshake_client(self._ref(), _text(password)))

    def auth_server(self, password=None):
        self._check("usbip_auth_handshake_server",
                    self._raw.usbip_auth_handshake_server(self._ref(), _text(password)))

    def send_devlist_request(self):
        self._check("usbip_send_op_req_devlist", self._raw.usbip_send_op_req_devlist(self._ref()))

    def recv_devlist_request(self):
        self._check("usbip_recv_op_req_devlist", self._raw.usbip_recv_op_req_devlist(self._ref()))

    def send_devlist_reply(self, devices):
        arr = _devices(devices)
        self._check("usbip_send_op_rep_devlist",
                    self._raw.usbip_send_op_rep_devlist(self._ref(), arr, len(devices)))

    def recv_devlist_reply(self, limit=MAX_DEVICES):
        """The decoded records (the first limit of them)."""
        arr = (Device * max(limit, 1))()
        count = ctypes.c_int(0)
        self._check("usbip_recv_op_rep_devlist", self._raw.usbip_recv_op_rep_devlist(
            self._ref(), arr, limit, ctypes.byref(count)))
        return [_copy(arr[i]) for i in range(min(count.value, limit))]


def load(path=None):
    """Loads the library (see the module's text for where it looks)."""
    return Library(path)
