// USB/IP device-list and import messages: the exact bytes the library writes,
// and how it decodes replies that a hand-written peer sends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "enum.h"
#include "internal.h"
#include "protocol.h"
#include "sockets.h"
#include "usbip.h"
#include "wire.h"

namespace {

// Clearing the whole record first matters twice: the class triple stays 0, 0, 0 until a test sets
// it, and text that later fills a field up to its last byte still ends in a NUL. The other values
// are ones the writer sends unchanged, so a test sets only the fields it is about.
usbip_device local(const char *busid) {
    usbip_device d;
    memset(&d, 0, sizeof d);
    copy_text(d.busid, sizeof d.busid, busid);
    snprintf(d.path, sizeof d.path, "/sys/bus/usb/devices/%s", busid);
    d.idVendor = 0x1234;
    d.idProduct = 0x5678;
    d.bcdDevice = 0x0100;
    d.bConfigurationValue = 1;
    d.bNumConfigurations = 1;
    d.bNumInterfaces = 1;
    d.speed = 3;
    copy_text(d.vendor, sizeof d.vendor, "Known Vendor");
    copy_text(d.product, sizeof d.product, "Known Product");
    copy_text(d.speed_name, sizeof d.speed_name, "high");
    copy_text(d.class_name, sizeof d.class_name, "other");
    return d;
}

// What one writer call left behind: its result, the error text and the bytes the far end received.
// The 99 is neither the 0 nor the -1 that the tests expect.
struct written {
    int ret = 99;
    std::string error;
    bytes wire;
};

// Runs a writer on its own thread over one end and collects everything the
// other end receives until the writer's end is shut.
written capture(const std::function<int(usbip_conn *)> &write) {
    // The writer needs a thread of its own because a long reply can fill the socket buffers, and a
    // blocking send then waits until the other end reads.
    tcp_pair p;
    written w;
    std::thread writer([&] {
        // A marker text shows whether the call set an error at all. It is set, and the result read
        // back, on the thread that runs the writer, so the captured text belongs to this call even
        // if last errors are kept per thread.
        usbip_set_last_error("untouched");
        usbip_conn conn = conn_over(p.a);
        w.ret = write(&conn);
        w.error = usbip_last_error();
        // Ends the stream while the descriptor stays open. Without it the read below would see no
        // end, since the pair is closed only after the writer has been joined.
        shutdown(p.a, SHUT_WR);
    });
    // Reading comes before the join. The other way round, a writer blocked on full buffers would
    // wait for a reader that is itself waiting in join().
    w.wire = read_until_close(p.b);
    writer.join();
    return w;
}

// A peer that sends the given bytes from its own thread (and then shuts its
// sending side when told to); the test reads on `conn`.
struct feeding_peer {
    // The order of the members counts: the connection is built from the pair, so the pair must
    // come first. The thread uses the pair too and is started only in the constructor's body, when
    // both exist.
    tcp_pair p;
    usbip_conn conn;
    std::thread t;
    // The bytes move into the thread's closure, so the caller may pass a temporary. With
    // close_after the reader meets the end of the stream after the last byte. Without it, a reader
    // that wants more has to wait.
    feeding_peer(bytes wire, bool close_after) : conn(conn_over(p.a)) {
        t = std::thread([this, wire = std::move(wire), close_after] {
            write_all(p.b, wire.data(), wire.size());
            if (close_after) shutdown(p.b, SHUT_WR);
        });
    }
    ~feeding_peer() {
        shutdown(p.a, SHUT_RDWR);  // unblocks a peer whose bytes were not all read
        // Destroying a joinable std::thread terminates the process, and the thread still uses the
        // pair, so the join must be done before the members go.
        t.join();
    }
};

}  // namespace

// The request is the bare 8-byte header in network byte order: version 0x0111, code 0x8005, status
// 0.
TEST(ProtocolRequest, WritesDevlistRequest) {
    written w = capture([](usbip_conn *c) { return usbip_send_op_req_devlist(c); });
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(w.wire, (bytes{0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}));
}

// Only the two code bytes decide. The first case has version 0 and status 7 and is still accepted
// without an error being set, while a well-formed header with another code is refused by name. The
// short header ends after 5 of its 8 bytes.
TEST(ProtocolRequest, ReadsOnlyTheCode) {
    struct req {
        const char *name;
        bytes wire;
        int ret;
        const char *error;
    };
    const std::array<req, 4> cases{{
        {"odd version and status", {0x00, 0x00, 0x80, 0x05, 0, 0, 0, 7}, 0, "untouched"},
        {"import request", wire_header(0x8003), -1,
         "Unexpected command opcode: 0x8003 (expected 0x8005)"},
        {"a reply code", wire_header(0x0005), -1,
         "Unexpected command opcode: 0x0005 (expected 0x8005)"},
        {"short header", {0x01, 0x11, 0x80, 0x05, 0}, -1, "recv() failed or connection closed"},
    }};
    for (const auto &c : cases) {
        feeding_peer peer(c.wire, true);
        // Set anew for each case, because a refused case would otherwise leave its text behind for
        // the next one to find.
        usbip_set_last_error("untouched");
        EXPECT_EQ(usbip_recv_op_req_devlist(&peer.conn), c.ret) << c.name;
        EXPECT_STREQ(usbip_last_error(), c.error) << c.name;
    }

    // The handler's own header reader hands back code and status as sent.
    feeding_peer peer(wire_header(0x8003, 7, 0x0000), true);
    uint16_t code = 0;
    uint32_t status = 0;
    // Unlike the request reader above, this one accepts 0x8003 with status 7 and version 0, and
    // leaves the judgement to its caller.
    EXPECT_EQ(recv_op_header(&peer.conn, &code, &status), 0);
    EXPECT_EQ(code, 0x8003);
    EXPECT_EQ(status, 7u);
}

// A null array is valid as long as the count is 0. The reply is then the 8-byte header and a
// 4-byte zero count, with no record after it.
TEST(ProtocolReply, EmptyListIsTwelveBytes) {
    written w = capture([](usbip_conn *c) { return usbip_send_op_rep_devlist(c, nullptr, 0); });
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(w.wire, (bytes{0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ProtocolReply, OneRecordLayout) {
    usbip_device d = local("3-2");
    d.idVendor = 0x1a2b;
    d.idProduct = 0xabcd;
    d.bcdDevice = 0x0210;
    d.bDeviceClass = 0xff;
    d.bDeviceSubClass = 0x42;
    d.bDeviceProtocol = 0x01;
    d.bConfigurationValue = 0;  // each of these three goes out as 1
    d.bNumConfigurations = 0;
    d.bNumInterfaces = 0;
    written w = capture([&](usbip_conn *c) { return usbip_send_op_rep_devlist(c, &d, 1); });
    EXPECT_EQ(w.ret, 0);
    // 12 bytes of header and count, a 312-byte record and one 4-byte interface entry: 12 + 312 + 4
    // = 328. The entry is there although the local record has no interfaces, because that 0 goes
    // out as 1.
    ASSERT_EQ(w.wire.size(), 328u);

    wire_dev e;
    e.path = "/sys/bus/usb/devices/3-2";
    e.busid = "3-2";
    e.vid = 0x1a2b;
    e.pid = 0xabcd;
    e.bcd = 0x0210;
    e.cls = 0xff;
    e.sub = 0x42;
    e.proto = 0x01;
    EXPECT_EQ(w.wire, wire_devlist(1, {wire_entry(e, true)}));
    // The same, at the offsets that matter most.
    const uint8_t *rec = w.wire.data() + 12;
    // These offsets are written out as numbers and do not rest on wire_entry(), so a layout
    // mistake shared by that helper and the library would still show. 288 and 292 are the bus and
    // device numbers, 309 to 311 the configuration value and the two counts, and 312 is where the
    // interface entry starts.
    EXPECT_EQ(get_be32(w.wire.data() + 8), 1u);
    EXPECT_EQ(get_be32(rec + 288), 1u);
    EXPECT_EQ(get_be32(rec + 292), 1u);
    EXPECT_EQ(rec[309], 1);
    EXPECT_EQ(rec[310], 1);
    EXPECT_EQ(rec[311], 1);
    EXPECT_EQ(bytes(rec + 312, rec + 316), (bytes{0xff, 0x42, 0x01, 0x00}));
}

// Three records with different interface counts, so a wrong length in one shifts those behind it.
// The expected device numbers 1, 2 and 3 are positions in the list; they are not taken from bus
// ids such as 2-7.
TEST(ProtocolReply, SeveralRecords) {
    std::array<usbip_device, 3> d{local("1-1"), local("1-2"), local("2-7")};
    d[0].bNumInterfaces = 3;
    d[0].bDeviceClass = 0x08;
    d[0].bDeviceSubClass = 0x06;
    d[0].bDeviceProtocol = 0x50;
    d[1].path[0] = '\0';  // goes out with the default path
    d[1].speed = 4;       // local super speed
    d[2].speed = 1;
    d[2].bNumInterfaces = 2;
    d[2].bDeviceClass = 0x03;
    written w = capture([&](usbip_conn *c) { return usbip_send_op_rep_devlist(c, d.data(), 3); });
    EXPECT_EQ(w.ret, 0);

    wire_dev e0, e1, e2;
    e0.busid = "1-1";
    e0.path = "/sys/bus/usb/devices/1-1";
    e0.nifs = 3;
    e0.cls = 0x08;
    e0.sub = 0x06;
    e0.proto = 0x50;
    e1.busid = "1-2";
    e1.path = "/sys/devices/usb/0";
    e1.devnum = 2;
    e1.speed = 5;
    e2.busid = "2-7";
    e2.path = "/sys/bus/usb/devices/2-7";
    e2.devnum = 3;
    e2.speed = 1;
    e2.nifs = 2;
    e2.cls = 0x03;
    EXPECT_EQ(w.wire,
              wire_devlist(3, {wire_entry(e0, true), wire_entry(e1, true), wire_entry(e2, true)}));
    // The three records carry 3, 1 and 2 interface entries of 4 bytes each, which makes 972 bytes
    // in all.
    ASSERT_EQ(w.wire.size(), 12u + 312 + 12 + 312 + 4 + 312 + 8);
    // Three identical interface entries after the first device.
    const uint8_t *ifs = w.wire.data() + 12 + 312;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(bytes(ifs + 4 * i, ifs + 4 * i + 4), (bytes{0x08, 0x06, 0x50, 0})) << i;
}

TEST(ProtocolReply, SpeedsAndFullTextFields) {
    struct speed_case {
        int32_t local;
        uint32_t wire;
    };
    // Local 4 and 5 both leave as 5, since super speed is 5 on the wire and 4 means wireless
    // there. The mapping therefore can't be undone: a record sent with 4 comes back as 5.
    const std::array<speed_case, 6> speeds{{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 5}}};
    for (const auto &s : speeds) {
        usbip_device d = local("1-1");
        d.speed = s.local;
        written w = capture([&](usbip_conn *c) { return usbip_send_op_rep_devlist(c, &d, 1); });
        ASSERT_EQ(w.wire.size(), 328u) << "local speed " << s.local;
        EXPECT_EQ(get_be32(w.wire.data() + 12 + 296), s.wire) << "local speed " << s.local;
    }

    // The longest texts a record holds fill their fields up to one NUL.
    usbip_device d = local("1-1");
    // One byte short of the 256-byte and 32-byte fields. The last byte of each keeps the zero that
    // local() put there.
    memset(d.path, 'p', 255);
    memset(d.busid, 'b', 31);
    written w = capture([&](usbip_conn *c) { return usbip_send_op_rep_devlist(c, &d, 1); });
    ASSERT_EQ(w.wire.size(), 328u);
    const uint8_t *rec = w.wire.data() + 12;
    EXPECT_EQ(bytes(rec, rec + 256), text_field(std::string(255, 'p'), 256));
    EXPECT_EQ(bytes(rec + 256, rec + 288), text_field(std::string(31, 'b'), 32));
}

TEST(ProtocolReply, FailuresAndBadArguments) {
    // A peer that reset the connection: the reply fails, the process lives.
    std::vector<usbip_device> many(64, local("1-1"));
    // With 255 interfaces each device takes 312 + 255 * 4 = 1332 bytes, so the 64 devices make a
    // reply of 85260 bytes, far more than one write carries.
    for (auto &d : many) d.bNumInterfaces = 255;
    {
        tcp_pair p;
        reset_close(p.release_b());
        // Without this wait the sends could still succeed into the local buffer before the reset
        // is seen. Sending on a broken TCP connection can also raise SIGPIPE, which ends a process
        // by default, so getting past the call is part of what is tested.
        ASSERT_EQ(wait_fd(p.a, POLLIN, 5000), 1);  // the reset has arrived
        usbip_conn conn = conn_over(p.a);
        EXPECT_EQ(usbip_send_op_rep_devlist(&conn, many.data(), 64), -1);
        EXPECT_STREQ(usbip_last_error(), "send() failed");
    }
    struct bad {
        const char *name;
        int fd_is_open;
        const usbip_device *devs;
        int count;
        const char *error;
    };
    // The two failures differ in what they report. A closed connection gives -1 and leaves the
    // last error alone, whereas a negative count, or a null array with a count above 0, sets the
    // argument error.
    const std::array<bad, 3> cases{{
        {"closed record", 0, many.data(), 1, "untouched"},
        {"negative count", 1, many.data(), -1, "usbip_send_op_rep_devlist: invalid arguments"},
        {"no records", 1, nullptr, 2, "usbip_send_op_rep_devlist: invalid arguments"},
    }};
    for (const auto &c : cases) {
        written w = capture([&](usbip_conn *conn) {
            usbip_conn closed = conn_over(-1);
            return usbip_send_op_rep_devlist(c.fd_is_open ? conn : &closed, c.devs, c.count);
        });
        EXPECT_EQ(w.ret, -1) << c.name;
        EXPECT_EQ(w.error, c.error) << c.name;
        // Bad arguments are refused before anything is sent. A header that went out first would
        // leave the peer waiting for a list that never follows.
        EXPECT_TRUE(w.wire.empty()) << c.name;
    }
}

TEST(ProtocolReply, ImportAnswers) {
    written hdr0 = capture([](usbip_conn *c) { return send_op_rep_import_header(c, 0); });
    EXPECT_EQ(hdr0.wire, (bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 0}));
    written hdr1 = capture([](usbip_conn *c) { return send_op_rep_import_header(c, 1); });
    EXPECT_EQ(hdr1.wire, (bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 1}));

    // No device means status 1 and nothing more, the same 8 bytes as the bare header with status 1
    // above.
    written none = capture([](usbip_conn *c) { return send_op_rep_import(c, nullptr); });
    EXPECT_EQ(none.ret, 0);
    EXPECT_EQ(none.wire, (bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 1}));

    usbip_device d = local("4-2");
    d.bNumInterfaces = 2;
    written one = capture([&](usbip_conn *c) { return send_op_rep_import(c, &d); });
    EXPECT_EQ(one.ret, 0);
    wire_dev e;
    e.busid = "4-2";
    e.path = "/sys/bus/usb/devices/4-2";
    e.nifs = 2;
    // The expected answer is the 8-byte import header followed by a whole one-device list with its
    // own header and count. With two interfaces that is 8 + 12 + 312 + 8 = 340 bytes.
    EXPECT_EQ(one.wire, cat(wire_header(0x0003), wire_devlist(1, {wire_entry(e, true)})));
}

// The server's rows come with their interfaces: each entry carries its own
// interface's class triple. An entry the row knows nothing of (no
// configuration, or past the interfaces it knows) repeats the device's.
TEST(ProtocolReply, InterfaceEntriesCarryEachInterface) {
    // `known` is what the server has stored for the row and `sent` is what must reach the wire.
    // The third row has no interfaces, yet sends one entry with the device's 9, 0, 1. The fourth
    // declares two and knows one, so its second entry falls back to the device's 0, 0, 0.
    struct row {
        uint8_t cls, sub, proto, nifs;
        std::vector<std::array<uint8_t, 3>> known;
        std::vector<std::array<uint8_t, 3>> sent;
    };
    const std::array<row, 4> rows{{
        {0,
         0,
         0,
         4,
         {{1, 1, 0}, {1, 2, 0}, {1, 2, 0}, {3, 0, 0}},
         {{1, 1, 0}, {1, 2, 0}, {1, 2, 0}, {3, 0, 0}}},
        {0xef, 2, 1, 2, {{0x0e, 1, 0}, {0x0e, 2, 0}}, {{0x0e, 1, 0}, {0x0e, 2, 0}}},
        {9, 0, 1, 0, {}, {{9, 0, 1}}},
        {0, 0, 0, 2, {{8, 6, 0x50}}, {{8, 6, 0x50}, {0, 0, 0}}},
    }};
    std::vector<usbip_device> devs;
    std::vector<device_interfaces> ifaces(rows.size());
    std::vector<bytes> entries;
    for (size_t i = 0; i < rows.size(); i++) {
        const std::string id = "1-1." + std::to_string(i + 1);
        usbip_device d = local(id.c_str());
        d.bDeviceClass = rows[i].cls;
        d.bDeviceSubClass = rows[i].sub;
        d.bDeviceProtocol = rows[i].proto;
        d.bNumInterfaces = rows[i].nifs;
        devs.push_back(d);
        memset(&ifaces[i], 0xee, sizeof ifaces[i]);  // nothing past count is read
        ifaces[i].count = static_cast<uint8_t>(rows[i].known.size());
        for (size_t k = 0; k < rows[i].known.size(); k++)
            memcpy(ifaces[i].cls[k], rows[i].known[k].data(), 3);
        wire_dev e;
        e.busid = id;
        e.path = "/sys/bus/usb/devices/" + id;
        e.devnum = static_cast<uint32_t>(i + 1);
        e.cls = rows[i].cls;
        e.sub = rows[i].sub;
        e.proto = rows[i].proto;
        // The count on the wire follows the entries sent, not the local record: for the third row
        // it is 1 where the device says 0.
        e.nifs = static_cast<uint8_t>(rows[i].sent.size());
        e.triples = rows[i].sent;
        entries.push_back(wire_entry(e));
    }
    written w = capture([&](usbip_conn *c) {
        // The two arrays run in parallel: entry i of the interfaces belongs to device i, and one
        // count covers both.
        return send_op_rep_devlist_rows(c, devs.data(), ifaces.data(),
                                        static_cast<int>(rows.size()));
    });
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(w.wire, wire_devlist(static_cast<uint32_t>(rows.size()), entries));

    // The import answer carries the same entries for its one device.
    written one =
        capture([&](usbip_conn *c) { return send_op_rep_import(c, &devs[0], &ifaces[0]); });
    EXPECT_EQ(one.ret, 0);
    wire_dev first;
    first.busid = "1-1.1";
    first.path = "/sys/bus/usb/devices/1-1.1";
    first.nifs = 4;
    first.triples = rows[0].sent;
    bytes expect = wire_header(0x0003);
    expect = cat(expect, wire_devlist(1, {wire_entry(first)}));
    EXPECT_EQ(one.wire, expect);
}

// A long list leaves in writes of up to one TLS record's worth (16 KiB), each
// but the last nearly full, instead of two writes per device. A sequenced
// packet socket keeps every write a message of its own, so they can be counted.
TEST(ProtocolReply, LongListInFewWrites) {
    // The totals follow from the record size: 12 + 64 * 316 = 20236 bytes with one interface per
    // device, and 12 + 64 * 1332 = 85260 with 255.
    struct shape {
        const char *name;
        uint8_t nifs;
        size_t total;
    };
    const std::array<shape, 2> cases{{
        {"64 devices, one interface", 1, 12 + 64 * 316},
        {"64 devices, 255 interfaces", 255, 12 + 64 * (312 + 255 * 4)},
    }};
    for (const auto &c : cases) {
        std::vector<usbip_device> devs(64, local("1-1"));
        for (auto &d : devs) d.bNumInterfaces = c.nifs;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        int ret = 99;
        std::thread writer([&] {
            usbip_conn conn = conn_over(sv[0]);
            ret = usbip_send_op_rep_devlist(&conn, devs.data(), 64);
            shutdown(sv[0], SHUT_WR);
        });
        std::vector<size_t> writes;
        size_t total = 0;
        // Four times the largest write allowed. On a sequenced packet socket recv() drops whatever
        // does not fit the buffer, so a smaller one would hide a write that is too long.
        std::vector<uint8_t> buf(65536);
        // Both limits keep a broken writer from hanging the test: at most 100 messages, and 5
        // seconds of waiting for each. The normal way out is the recv() of 0 after the writer's
        // shutdown.
        for (int i = 0; i < 100 && wait_fd(sv[1], POLLIN, 5000) == 1; i++) {
            ssize_t n = recv(sv[1], buf.data(), buf.size(), 0);
            if (n <= 0) break;
            writes.push_back(static_cast<size_t>(n));
            total += static_cast<size_t>(n);
        }
        writer.join();
        close(sv[0]);
        close(sv[1]);
        EXPECT_EQ(ret, 0) << c.name;
        EXPECT_EQ(total, c.total) << c.name;
        // 1332 bytes is the largest device here, so a writer that never splits a device still
        // fills at least 16384 - 1332 = 15052 bytes before it has to send. That allows 20236 /
        // 15052 + 1 = 2 writes for the first case and 85260 / 15052 + 1 = 6 for the second.
        EXPECT_LE(writes.size(), c.total / (16384 - 1332) + 1) << c.name;
        for (size_t i = 0; i < writes.size(); i++) {
            EXPECT_LE(writes[i], 16384u) << c.name << ", write " << i;
            if (i + 1 < writes.size()) {
                EXPECT_GT(writes[i], 16384u - 1332) << c.name << ", write " << i;
            }
        }
    }
}

// The library's writer feeds its own reader, which shows what a record loses or gains on the way:
// super speed 4 arrives as 5, no interfaces arrive as one, an empty path arrives as the default,
// and the vendor and product names are made up again from the ids.
TEST(ProtocolDecode, RoundTripFromLocalRecords) {
    std::array<usbip_device, 2> d{local("1-4"), local("2-1")};
    d[0].speed = 4;
    d[0].bDeviceClass = 0x0e;
    d[0].bNumInterfaces = 0;
    d[1].speed = 3;
    d[1].path[0] = '\0';
    d[1].idVendor = 0xbeef;
    d[1].idProduct = 0x00a1;
    tcp_pair p;
    std::thread writer([&] {
        usbip_conn conn = conn_over(p.b);
        usbip_send_op_rep_devlist(&conn, d.data(), 2);
    });
    usbip_conn conn = conn_over(p.a);
    std::array<usbip_device, 64> out;
    int count = 0;
    // EXPECT and not ASSERT, because a fatal failure would return here with the writer thread
    // still joinable, and its destructor would terminate the process. The fatal check comes after
    // the join.
    EXPECT_EQ(usbip_recv_op_rep_devlist(&conn, out.data(), 64, &count), 0);
    writer.join();
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(out[0].busid, "1-4");
    EXPECT_STREQ(out[0].path, "/sys/bus/usb/devices/1-4");
    EXPECT_EQ(out[0].speed, 5);
    EXPECT_STREQ(out[0].speed_name, "super");
    EXPECT_STREQ(out[0].class_name, "video");
    EXPECT_EQ(out[0].bNumInterfaces, 1);
    EXPECT_STREQ(out[0].vendor, "Vendor_0x1234");  // names do not cross the wire
    EXPECT_STREQ(out[0].product, "Product_0x5678");
    EXPECT_EQ(out[1].speed, 3);
    EXPECT_STREQ(out[1].speed_name, "high");
    EXPECT_STREQ(out[1].path, "/sys/devices/usb/0");
    EXPECT_STREQ(out[1].vendor, "Vendor_0xbeef");
    EXPECT_STREQ(out[1].product, "Product_0x00a1");
}

TEST(ProtocolDecode, FieldsAndNames) {
    struct named {
        uint32_t speed;
        uint8_t cls;
        const char *speed_name;
        const char *class_name;
    };
    // Speeds outside 0 to 5 are named "unknown" but their number is kept, even 0xffffffff, which
    // goes through a signed field and is cast back for the comparison. Speed 4 is "wireless" here,
    // because these are wire values and not local ones.
    const std::array<named, 14> cases{{
        {0, 0, "unknown", "other"},  // class 0 without an interface entry
        {1, 1, "low", "audio"},
        {2, 2, "full", "comm"},
        {3, 3, "high", "hid"},
        {4, 6, "wireless", "still-image"},
        {5, 7, "super", "printer"},
        {6, 8, "unknown", "mass-storage"},
        {0xffffffff, 9, "unknown", "hub"},
        {0x00000100, 0x0e, "unknown", "video"},
        {1, 0xe0, "low", "vendor-specific"},
        {1, 0xff, "low", "vendor-specific"},
        {1, 5, "low", "vendor-specific"},
        {1, 0x0a, "low", "vendor-specific"},
        {1, 0xef, "low", "vendor-specific"},
    }};
    std::vector<bytes> entries;
    for (size_t i = 0; i < cases.size(); i++) {
        wire_dev e;
        e.busid = "9-" + std::to_string(i);
        e.path = "/p/" + std::to_string(i);
        e.busnum = 7;
        e.devnum = 40;
        e.speed = cases[i].speed;
        e.vid = static_cast<uint16_t>(0xa000 + i);
        e.pid = static_cast<uint16_t>(0x0b00 + i);
        e.bcd = 0x1234;
        e.cls = cases[i].cls;
        e.sub = 0x11;
        e.proto = 0x22;
        // The reader does not turn 0 into 1 as the writer does, so a peer's zero configuration
        // value reaches the caller as it is.
        e.cfg = 0;  // kept as received
        e.ncfg = 3;
        // The counts cycle through 0, 1 and 2, so a reader that skips the wrong number of
        // interface entries loses its place and the following records no longer match.
        e.nifs = static_cast<uint8_t>(i % 3);
        entries.push_back(wire_entry(e));
    }
    feeding_peer peer(wire_devlist(static_cast<uint32_t>(entries.size()), entries), true);
    std::array<usbip_device, 64> out;
    int count = -5;
    ASSERT_EQ(usbip_recv_op_rep_devlist(&peer.conn, out.data(), 64, &count), 0);
    ASSERT_EQ(count, static_cast<int>(cases.size()));
    for (size_t i = 0; i < cases.size(); i++) {
        const usbip_device &d = out[i];
        const std::string name = "entry " + std::to_string(i);
        EXPECT_EQ(std::string(d.busid), "9-" + std::to_string(i)) << name;
        EXPECT_EQ(std::string(d.path), "/p/" + std::to_string(i)) << name;
        EXPECT_EQ(static_cast<uint32_t>(d.speed), cases[i].speed) << name;
        EXPECT_STREQ(d.speed_name, cases[i].speed_name) << name;
        EXPECT_STREQ(d.class_name, cases[i].class_name) << name;
        EXPECT_EQ(d.idVendor, 0xa000 + i) << name;
        EXPECT_EQ(d.idProduct, 0x0b00 + i) << name;
        EXPECT_EQ(d.bcdDevice, 0x1234) << name;
        EXPECT_EQ(d.bDeviceClass, cases[i].cls) << name;
        EXPECT_EQ(d.bDeviceSubClass, 0x11) << name;
        EXPECT_EQ(d.bDeviceProtocol, 0x22) << name;
        EXPECT_EQ(d.bConfigurationValue, 0) << name;
        EXPECT_EQ(d.bNumConfigurations, 3) << name;
        EXPECT_EQ(d.bNumInterfaces, i % 3) << name;
        char label[32];
        snprintf(label, sizeof label, "Vendor_0x%04x", static_cast<unsigned>(0xa000 + i));
        EXPECT_STREQ(d.vendor, label) << name;
        snprintf(label, sizeof label, "Product_0x%04x", static_cast<unsigned>(0x0b00 + i));
        EXPECT_STREQ(d.product, label) << name;
    }
}

// A device of class 0 is named by its first interface entry, with the names
// a local record of it has; a class of its own is named alone.
TEST(ProtocolDecode, ClassZeroNamedByTheFirstInterface) {
    struct named {
        uint8_t cls;
        std::vector<std::array<uint8_t, 3>> triples;
        const char *class_name;
    };
    // The same number can be named differently as a device class and as an interface class: 0xe0
    // is "vendor-specific" for a device but "wireless" for an interface. Only the first entry
    // counts: with 0 first and 3 second the name stays "other", not "hid".
    const std::array<named, 12> cases{{
        {0, {}, "other"},
        {0, {{3, 1, 1}, {8, 6, 0x50}}, "hid"},
        {0, {{8, 6, 0x50}}, "mass-storage"},
        {0, {{1, 1, 0}, {1, 2, 0}, {3, 0, 0}}, "audio"},
        {0, {{0x0e, 1, 0}}, "video"},
        {0, {{0xe0, 1, 1}}, "wireless"},
        {0, {{0xff, 0, 0}}, "vendor-specific"},
        {0, {{0x0a, 0, 0}}, "other"},
        {0, {{0, 0, 0}, {3, 0, 0}}, "other"},
        {9, {{3, 0, 0}}, "hub"},
        {0xe0, {{3, 0, 0}}, "vendor-specific"},
        {0xef, {{0x0e, 1, 0}}, "vendor-specific"},
    }};
    std::vector<bytes> entries;
    for (size_t i = 0; i < cases.size(); i++) {
        wire_dev e;
        e.busid = "2-" + std::to_string(i + 1);
        e.cls = cases[i].cls;
        e.nifs = static_cast<uint8_t>(cases[i].triples.size());
        e.triples = cases[i].triples;
        entries.push_back(wire_entry(e));
    }
    feeding_peer peer(wire_devlist(static_cast<uint32_t>(entries.size()), entries), true);
    std::array<usbip_device, 64> out;
    int count = 0;
    ASSERT_EQ(usbip_recv_op_rep_devlist(&peer.conn, out.data(), 64, &count), 0);
    ASSERT_EQ(count, static_cast<int>(cases.size()));
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(std::string(out[i].busid), "2-" + std::to_string(i + 1)) << i;
        EXPECT_STREQ(out[i].class_name, cases[i].class_name) << "case " << i;
        EXPECT_EQ(out[i].bDeviceClass, cases[i].cls) << "case " << i;
    }
}

// Both fields arrive full, with no NUL at all. The reader keeps 255 of the 256 path bytes and 31
// of the 32 bus id bytes, which leaves room for the terminator.
TEST(ProtocolDecode, TextFieldsWithoutNul) {
    wire_dev e;
    e.path = std::string(256, 'x');
    e.busid = std::string(32, 'y');
    feeding_peer peer(wire_devlist(1, {wire_entry(e)}), true);
    usbip_device out;
    int count = 0;
    ASSERT_EQ(usbip_recv_op_rep_devlist(&peer.conn, &out, 1, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(out.path), std::string(255, 'x'));
    EXPECT_EQ(std::string(out.busid), std::string(31, 'y'));
}

// Entries past the limit are read and dropped, so the stream stays in step.
TEST(ProtocolDecode, MoreDevicesThanRoom) {
    struct limit {
        const char *name;
        uint32_t sent;
        int max;
        int kept;
    };
    // The count handed back is the number of records stored, not the number announced: 70 sent
    // into room for 64 gives 64. Room for none is no error either, and the three records are still
    // read off the stream.
    const std::array<limit, 3> cases{{
        {"70 into 64", 70, 64, 64},
        {"3 into 0", 3, 0, 0},
        {"zero devices", 0, 64, 0},
    }};
    for (const auto &c : cases) {
        std::vector<bytes> entries;
        for (uint32_t i = 0; i < c.sent; i++) {
            wire_dev e;
            e.busid = "1-" + std::to_string(i + 1);
            e.devnum = i + 1;
            e.nifs = static_cast<uint8_t>(i % 4);  // 0: the next entry follows at once
            entries.push_back(wire_entry(e));
        }
        // The marker right after the list proves the position. It can be read back whole only if
        // the dropped records were consumed together with their 0 to 3 interface entries, neither
        // a byte short nor a byte over.
        const bytes wire = cat(wire_devlist(c.sent, entries), {'T', 'A', 'I', 'L'});
        feeding_peer peer(wire, true);
        // Exactly `max` records on the heap, so a write past them is caught.
        std::vector<usbip_device> out(static_cast<size_t>(c.max));
        int count = 77;
        EXPECT_EQ(usbip_recv_op_rep_devlist(&peer.conn, out.data(), c.max, &count), 0) << c.name;
        EXPECT_EQ(count, c.kept) << c.name;
        // With nothing kept the index would be -1, so the last record is looked at only when there
        // is one.
        if (c.kept > 0) {
            EXPECT_EQ(std::string(out[c.kept - 1].busid), "1-" + std::to_string(c.kept)) << c.name;
        }
        char tail[5] = {};
        EXPECT_EQ(usbip_conn_recv_all(&peer.conn, tail, 4), 0) << c.name;
        EXPECT_STREQ(tail, "TAIL") << c.name;
    }
}

// A reply cut short: the count says how many records were complete.
TEST(ProtocolDecode, CutReplies) {
    std::vector<bytes> entries;
    for (int i = 0; i < 3; i++) {
        wire_dev e;
        e.busid = "5-" + std::to_string(i + 1);
        e.nifs = 2;
        entries.push_back(wire_entry(e));
    }
    const bytes full = wire_devlist(3, entries);
    const size_t rec = 312 + 8;
    struct cut {
        const char *name;
        size_t keep;  // bytes sent before the close
        int count;    // 77: left as the caller set it
    };
    // A record counts only once its interface entries are in as well. Each takes 312 + 8 = 320
    // bytes, so the fourth case stops 2 bytes into the second record's first interface entry and
    // gives 1. The last case lacks only the final 4 bytes of the third record and still gives 2.
    // The count is set to 0 as soon as the announced number has been read, and before that it
    // stays untouched.
    const std::array<cut, 6> cases{{
        {"inside the header", 5, 77},
        {"inside the count", 10, 77},
        {"after the count", 12, 0},
        {"inside the second interface entries", 12 + rec + 314, 1},
        {"inside the third entry", 12 + 2 * rec + 100, 2},
        {"before the last interface entry", full.size() - 4, 2},
    }};
    for (const auto &c : cases) {
        feeding_peer peer(bytes(full.begin(), full.begin() + static_cast<long>(c.keep)), true);
        std::array<usbip_device, 64> out;
        int count = 77;
        EXPECT_EQ(usbip_recv_op_rep_devlist(&peer.conn, out.data(), 64, &count), -1) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        EXPECT_STREQ(usbip_last_error(), "recv() failed or connection closed") << c.name;
        // 77 means the count was never set, so there are no records to compare. Otherwise each
        // complete record must be usable although the call failed.
        for (int i = 0; i < (c.count == 77 ? 0 : c.count); i++)
            EXPECT_EQ(std::string(out[i].busid), "5-" + std::to_string(i + 1)) << c.name;
    }
}

// A wrong code or a status other than 0 ends the reading after the 8-byte header, and the caller's
// count is left alone. The status is printed unsigned, so 0xfffffffe reads 4294967294 and not -2.
TEST(ProtocolDecode, RejectedReplyReadsNoCount) {
    struct rejected {
        const char *name;
        bytes head;
        const char *error;
    };
    const std::array<rejected, 3> cases{{
        {"status 1", wire_header(0x0005, 1), "DEVLIST reply error code: 0x0005 status: 1"},
        {"import reply", wire_header(0x0003), "DEVLIST reply error code: 0x0003 status: 0"},
        {"large status", wire_header(0x0005, 0xfffffffe),
         "DEVLIST reply error code: 0x0005 status: 4294967294"},
    }};
    for (const auto &c : cases) {
        bytes wire = c.head;
        put_be32(wire, 9);
        feeding_peer peer(wire, true);
        std::array<usbip_device, 4> out;
        int count = 77;
        EXPECT_EQ(usbip_recv_op_rep_devlist(&peer.conn, out.data(), 4, &count), -1) << c.name;
        EXPECT_STREQ(usbip_last_error(), c.error) << c.name;
        EXPECT_EQ(count, 77) << c.name;
        // The 9 written behind the header must still be waiting on the connection. A reader that
        // had taken the count before judging the header would leave nothing here.
        uint8_t rest[4];
        ASSERT_EQ(usbip_conn_recv_all(&peer.conn, rest, 4), 0) << c.name;
        EXPECT_EQ(get_be32(rest), 9u) << c.name << ": the count stays unread";
    }
    // The version of a reply is not examined.
    bytes wire = wire_header(0x0005, 0, 0x0000);
    put_be32(wire, 0);
    feeding_peer peer(wire, true);
    int count = 77;
    // A null array is allowed when the room is 0, as no record is stored.
    EXPECT_EQ(usbip_recv_op_rep_devlist(&peer.conn, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0);
}

// A reply that announces more than it sends waits for the deadline.
TEST(ProtocolDecode, DeadlineInsideReply) {
    wire_dev e;
    // Three records are announced and one is sent, and the peer keeps its side open. The reader
    // therefore sees silence rather than the end of the stream, and only the deadline can end the
    // wait.
    feeding_peer peer(wire_devlist(3, {wire_entry(e)}), false);
    copy_text(peer.conn.target, sizeof peer.conn.target, "127.0.0.1:9");
    usbip_conn_set_phase(&peer.conn, "device list reply");
    // The deadline is a point in time, not a duration, and is set last so that the setup does not
    // eat into the 300 ms.
    peer.conn.deadline_ms = now_ms() + 300;
    std::array<usbip_device, 64> out;
    int count = 77;
    EXPECT_EQ(usbip_recv_op_rep_devlist(&peer.conn, out.data(), 64, &count), -1);
    // The one complete record is still reported after the timeout, as with a reply cut short.
    // timed_out is what tells the two failures apart without reading the text.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(peer.conn.timed_out, 1);
    EXPECT_EQ(std::string(usbip_last_error()).rfind("Timed out after ", 0), 0u)
        << usbip_last_error();
}
