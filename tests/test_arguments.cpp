// Bad arguments to every exported function that takes a port, a host, a
// record or a buffer: each fails with its reason and does nothing else. A
// port is 1 to 65535, or 0 for a service's start (the kernel's choice, which
// the service then tells); once only its low 16 bits were used, so 65536 + p
// dialled or bound p.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "server_env.h"
#include "server_internal.h"
#include "sockets.h"
#include "usbip.h"

namespace {

// What a call gave: an int result as it is, a pointer as 0 (null) or 1, a
// void call as 0.
using outcome = std::function<intptr_t()>;

intptr_t ptr(const void *p) { return p ? 1 : 0; }

struct bad_call {
    std::string name;
    outcome call;
    intptr_t expected;
    std::string error;  // "kept": the last error is left alone
};

}  // namespace

TEST(Arguments, BadPortsHostsRecordsAndBuffersFailAndTouchNothing) {
    services_off off;
    // Ports that nothing listens on; a call that used the low 16 bits of
    // 65536 + port would bind or dial these.
    const int spare_server = free_port();
    const int spare_relay = free_port();
    // A listener that every bad client call would reach if it dialled.
    tcp_listener watch;
    ASSERT_GT(watch.port, 0);
    const int wrapped = watch.port + 65536;
    tcp_pair pair;  // an open record's socket, for the I/O calls
    ASSERT_GE(pair.a, 0);
    usbip_conn open_conn;
    memset(&open_conn, 0, sizeof open_conn);
    open_conn.fd = pair.a;
    usbip_conn scratch;
    usbip_device dev;
    memset(&dev, 0, sizeof dev);
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char out[128];
    int count = 0;
    const std::string port_range = " (must be 1-65535)";
    // Through a pointer: the compiler would rightly flag a literal null format.
    void (*set_error)(const char *, ...) = usbip_set_last_error;

    // A pipe, a datagram socket and a descriptor number that is closed (made
    // last, so that nothing takes its number): no streams to join.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const int datagram = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(datagram, 0);
    const int closed_fd = dup(pair.a);
    ASSERT_GE(closed_fd, 0);
    close(closed_fd);
    const std::string join = "usbip_stream_join: ";
    // Were its number taken again, a join would never end: -2 instead.
    auto while_closed = [&](int a, int b, int stop) -> intptr_t {
        return fcntl(closed_fd, F_GETFD) < 0 ? usbip_stream_join(a, b, stop) : -2;
    };
    auto numbered = [](const char *which, int fd) {
        return std::string(which) + " (" + std::to_string(fd) + ") is ";
    };

    auto invalid_port = [&](const char *who, int port) {
        return std::string(who) + ": invalid port " + std::to_string(port) + port_range;
    };
    // A service's start takes 0 as well: the kernel's choice.
    auto invalid_listen_port = [&](const char *who, int port) {
        return std::string(who) + ": invalid port " + std::to_string(port) + " (must be 0-65535)";
    };
    const std::vector<bad_call> calls = {
        // Listening services.
        {"server start, port -1", [] { return usbip_server_start(-1, nullptr, 0); }, -1,
         invalid_listen_port("server_start", -1)},
        {"server start, port 65536 + p, TLS",
         [&] { return usbip_server_start(spare_server + 65536, nullptr, 1); }, -1,
         invalid_listen_port("server_start", spare_server + 65536)},
        {"server start, port 70000", [] { return usbip_server_start(70000, "pw", 0); }, -1,
         invalid_listen_port("server_start", 70000)},
        {"relay start, port -1", [] { return usbip_relay_start(-1); }, -1,
         invalid_listen_port("relay_start", -1)},
        {"relay start, port 65536 + p", [&] { return usbip_relay_start(spare_relay + 65536); }, -1,
         invalid_listen_port("relay_start", spare_relay + 65536)},
        {"register, port 65536 + p",
         [&] { return ptr(usbip_server_register_relay("127.0.0.1", wrapped, nullptr)); }, 0,
         "Invalid relay host or port"},
        {"register, null host",
         [&] { return ptr(usbip_server_register_relay(nullptr, watch.port, nullptr)); }, 0,
         "Invalid relay host or port"},
        // Client queries.
        {"list, port 65536 + p",
         [&] { return ptr(usbip_client_list_remote("127.0.0.1", wrapped, nullptr, 0)); }, 0,
         "Invalid host or port"},
        {"list, port 78776",
         [] { return ptr(usbip_client_list_remote("127.0.0.1", 78776, nullptr, 0)); }, 0,
         "Invalid host or port"},
        {"info, port 65536 + p",
         [&] { return ptr(usbip_client_device_info("127.0.0.1", wrapped, "1-1", nullptr, 0)); }, 0,
         "Invalid parameters for client_device_info"},
        {"by code, port 65536 + p",
         [&] { return ptr(usbip_client_list_by_code("127.0.0.1", wrapped, "ABCDEF", nullptr)); }, 0,
         "Invalid relay parameters"},
        {"by code, port -1",
         [] { return ptr(usbip_client_list_by_code("127.0.0.1", -1, "ABCDEF", nullptr)); }, 0,
         "Invalid relay parameters"},
        // Connects.
        {"connect, null record",
         [&] { return usbip_conn_connect(nullptr, "127.0.0.1", watch.port); }, -1,
         "usbip_conn_connect: null connection record"},
        {"connect, null host", [&] { return usbip_conn_connect(&scratch, nullptr, watch.port); },
         -1, "usbip_conn_connect: null host"},
        {"connect, port 65536 + p",
         [&] { return usbip_conn_connect(&scratch, "127.0.0.1", wrapped); }, -1,
         invalid_port("usbip_conn_connect", wrapped)},
        {"connect, port 0", [&] { return usbip_conn_connect(&scratch, "127.0.0.1", 0); }, -1,
         invalid_port("usbip_conn_connect", 0)},
        {"connect with deadline, null record",
         [&] { return usbip_conn_connect_deadline(nullptr, "127.0.0.1", watch.port); }, -1,
         "usbip_conn_connect_deadline: null connection record"},
        {"connect with deadline, null host",
         [&] { return usbip_conn_connect_deadline(&scratch, nullptr, watch.port); }, -1,
         "usbip_conn_connect_deadline: null host"},
        {"connect with deadline, port 78776",
         [&] { return usbip_conn_connect_deadline(&scratch, "127.0.0.1", 78776); }, -1,
         invalid_port("usbip_conn_connect_deadline", 78776)},
        // Whole-buffer I/O and TLS.
        {"send, null record", [&] { return usbip_conn_send_all(nullptr, data, sizeof data); }, -1,
         "usbip_conn_send_all: null connection record"},
        {"send, null data", [&] { return usbip_conn_send_all(&open_conn, nullptr, 4); }, -1,
         "usbip_conn_send_all: null buffer"},
        {"recv, null record", [&] { return usbip_conn_recv_all(nullptr, data, sizeof data); }, -1,
         "usbip_conn_recv_all: null connection record"},
        {"recv, null buffer", [&] { return usbip_conn_recv_all(&open_conn, nullptr, 4); }, -1,
         "usbip_conn_recv_all: null buffer"},
        {"TLS server wrap, null record", [] { return usbip_tls_wrap_server(nullptr); }, -1,
         "usbip_tls_wrap_server: null connection record"},
        {"TLS client wrap, null record", [] { return usbip_tls_wrap_client(nullptr); }, -1,
         "usbip_tls_wrap_client: null connection record"},
        // Records, digests and messages.
        {"JSON, null device", [&] { return usbip_dev_to_json(nullptr, out, sizeof out); }, -1,
         "usbip_dev_to_json: null device"},
        {"JSON, null buffer", [&] { return usbip_dev_to_json(&dev, nullptr, 16); }, -1,
         "usbip_dev_to_json: null buffer"},
        {"hash, null output", [] { return usbip_hash_password("pw", nullptr); }, -1,
         "usbip_hash_password: null output"},
        {"SHA-256, null output", [&] { return usbip_calc_sha256(data, sizeof data, nullptr); }, -1,
         "usbip_calc_sha256: null argument"},
        {"SHA-256, null data",
         [&] { return usbip_calc_sha256(nullptr, 3, reinterpret_cast<unsigned char *>(out)); }, -1,
         "usbip_calc_sha256: null argument"},
        {"device list reply, null count",
         [&] { return usbip_recv_op_rep_devlist(&open_conn, &dev, 1, nullptr); }, -1,
         "usbip_recv_op_rep_devlist: invalid arguments"},
        {"device list reply, null output",
         [&] { return usbip_recv_op_rep_devlist(&open_conn, nullptr, 4, &count); }, -1,
         "usbip_recv_op_rep_devlist: invalid arguments"},
        {"send device list, null rows",
         [&] { return usbip_send_op_rep_devlist(&open_conn, nullptr, 2); }, -1,
         "usbip_send_op_rep_devlist: invalid arguments"},
        {"server handshake, null record", [] { return usbip_auth_handshake_server(nullptr, "pw"); },
         -1, "usbip_auth_handshake_server: null connection"},
        {"client handshake, null record", [] { return usbip_auth_handshake_client(nullptr, "pw"); },
         -1, "usbip_auth_handshake_client: null connection"},
        {"share, null bus id", [] { return usbip_server_share(nullptr); }, -1,
         "Invalid busid provided"},
        {"unshare, null bus id", [] { return usbip_server_unshare(nullptr); }, -1,
         "Invalid busid provided"},
        // Joins of what is not two open stream sockets: once a closed one
        // counted as a side that had ended.
        {"join, a closed", [&] { return while_closed(closed_fd, pair.a, -1); }, -1,
         join + numbered("a", closed_fd) + "not an open descriptor"},
        {"join, b closed", [&] { return while_closed(pair.a, closed_fd, -1); }, -1,
         join + numbered("b", closed_fd) + "not an open descriptor"},
        {"join, a -1", [&] { return usbip_stream_join(-1, pair.a, -1); }, -1,
         join + numbered("a", -1) + "not an open descriptor"},
        {"join, a pipe", [&] { return usbip_stream_join(pipe_fds[0], pair.a, -1); }, -1,
         join + numbered("a", pipe_fds[0]) + "not a socket"},
        {"join, b datagram", [&] { return usbip_stream_join(pair.a, datagram, -1); }, -1,
         join + numbered("b", datagram) + "not a stream socket"},
        {"join, stop_fd closed", [&] { return while_closed(pair.a, pair.b, closed_fd); }, -1,
         join + "stop_fd " + std::to_string(closed_fd) + " is not open"},
        // Void calls just return; setting the last error still reports.
        {"set last error, null format",
         [&] {
             set_error(nullptr);
             return 0;
         },
         0, "usbip_set_last_error: null format"},
        {"close, null record",
         [] {
             usbip_conn_close(nullptr);
             return 0;
         },
         0, "kept"},
        {"set phase, null record",
         [] {
             usbip_conn_set_phase(nullptr, "x");
             return 0;
         },
         0, "kept"},
    };
    for (const bad_call &c : calls) {
        usbip_set_last_error("kept");
        memset(out, 'U', sizeof out);
        EXPECT_EQ(c.call(), c.expected) << c.name;
        EXPECT_EQ(std::string(usbip_last_error()), c.error) << c.name;
        EXPECT_EQ(out[0], 'U') << c.name << ": wrote into the buffer";
    }

    // Nothing happened: no connection was made, nothing was written on the
    // open record, no record was left half set, and neither service runs.
    EXPECT_EQ(watch.accept_one(200), -1) << "a bad call dialled";
    EXPECT_TRUE(read_exact(pair.b, 1, 100).empty()) << "a bad call wrote";
    EXPECT_EQ(scratch.fd, -1) << "a refused connect leaves its record closed";
    EXPECT_FALSE(fcntl(pair.a, F_GETFL) & O_NONBLOCK) << "a refused join changed a socket";
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(datagram);
    EXPECT_EQ(g_server_running.load(), 0);
    EXPECT_EQ(connect_loopback(spare_server), -1) << "a bad start bound its low 16 bits";
    EXPECT_EQ(connect_loopback(spare_relay), -1) << "a bad start bound its low 16 bits";
    // A good start afterwards really listens (a running service would ignore
    // it and keep its own port).
    const int relay_port = start_relay();
    ASSERT_GT(relay_port, 0) << usbip_last_error();
    const int fd = connect_loopback(relay_port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);

    // The edges that stay valid: ports 1 and 65535 reach the socket, and a
    // null buffer of size 0 only measures the object.
    EXPECT_EQ(usbip_dev_to_json(&dev, nullptr, 0), usbip_dev_to_json(&dev, out, sizeof out));
    for (const int edge : {1, 65535}) {
        usbip_set_last_error("kept");
        const int r = usbip_conn_connect(&scratch, "127.0.0.1", edge);
        if (r == 0) {
            usbip_conn_close(&scratch);
        } else {
            EXPECT_EQ(std::string(usbip_last_error()),
                      "Could not connect to 127.0.0.1:" + std::to_string(edge))
                << edge;
        }
    }
}
