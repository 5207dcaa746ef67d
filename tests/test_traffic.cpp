// USB traffic through an import: the import answer and its statuses, every
// transfer type against a fake device that moves data, unlinking, the ways
// an import ends, bad input, and each road (plain, TLS, password, relay). The
// client side is the tests' own URB client, which checks the bytes.
#include <errno.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "enum.h"
#include "exports.h"
#include "internal.h"
#include "process_stats.h"
#include "server_env.h"
#include "server_internal.h"
#include "sockets.h"
#include "tls.h"
#include "traffic_env.h"
#include "urb_client.h"
#include "urb_protocol.h"
#include "urb_stream.h"
#include "usb_model.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

// These are Linux errno values negated, spelled as plain numbers because USB/IP carries Linux's
// values on the wire whatever the host's own errno.h says.
constexpr int kEPIPE = -32, kENOENT = -2, kEINVAL = -22, kECONNRESET = -104, kEXDEV = -18;
const char *const kBusid = kModelBusid;

// A client past TLS (when asked) and the password handshake.
std::unique_ptr<urb_client> connect_client(int port, const char *password = nullptr,
                                           int use_tls = 0, const char *host = "127.0.0.1") {
    // The connection struct is handed by value to the urb_client on success. When a step after the
    // connect fails it is closed here, so callers get either a ready client or nullptr with
    // nothing left open.
    usbip_conn c;
    if (usbip_conn_connect_deadline(&c, host, port) != 0) return nullptr;
    // TLS has to be wrapped before the password handshake, because the handshake must already
    // travel inside it. Short-circuit evaluation keeps that order and skips the handshake when the
    // wrap fails; with use_tls 0 the wrap is not tried at all.
    if ((use_tls && usbip_tls_wrap_client(&c) != 0) ||
        usbip_auth_handshake_client(&c, password) != 0) {
        usbip_conn_close(&c);
        return nullptr;
    }
    return std::make_unique<urb_client>(c);
}

// Goes one step further than connect_client: the device is imported as well. Any nonzero import
// status also gives nullptr, so tests that need to see the status itself, or the raw answer bytes,
// use connect_client instead.
std::unique_ptr<urb_client> imported(int port, const char *password = nullptr, int use_tls = 0) {
    auto c = connect_client(port, password, use_tls);
    if (!c || c->import(kBusid) != 0) return nullptr;
    return c;
}

// The 312-byte record of the import answer, written from the local row.
urb_bytes expected_record(const usbip_device &d) {
    // Starting from zeros gives both strings their terminator and padding. The path owns bytes 0
    // to 255 and the bus id 256 to 287, so each string must be shorter than its field; the copies
    // below do not check that.
    urb_bytes e(312, 0);
    memcpy(e.data(), d.path, strlen(d.path));
    memcpy(e.data() + 256, d.busid, strlen(d.busid));
    // The numeric tail is built apart and then copied to offset 288: three 32-bit words, three
    // 16-bit words and six single bytes make 12 + 6 + 6 = 24 bytes, which ends exactly at 312.
    urb_bytes t;
    put_be32(t, 1);
    put_be32(t, 1);
    // Speed is the one number that is translated: the local value 4 goes out as 5, and every other
    // value goes out unchanged.
    put_be32(t, d.speed == 4 ? 5 : static_cast<uint32_t>(d.speed));
    put_be16(t, d.idVendor);
    put_be16(t, d.idProduct);
    put_be16(t, d.bcdDevice);
    // A configuration value or count of zero is expected on the wire as 1. The three class bytes
    // do not go through this, since zero is a meaningful class.
    auto one = [](uint8_t v) { return static_cast<uint8_t>(v ? v : 1); };
    t.insert(t.end(),
             {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, one(d.bConfigurationValue),
              one(d.bNumConfigurations), one(d.bNumInterfaces)});
    memcpy(e.data() + 288, t.data(), t.size());
    return e;
}

// ---- the wire codec ----

// The library's encoder writes what the tests' own encoder writes, and its
// decoder reads back every field, for each of the four commands.
TEST(UrbCodec, MatchesTheIndependentEncoderAndRoundTrips) {
    // The endpoint address carries the direction in its top bit, so 0x83 must show up in the
    // header as direction IN with endpoint number 3. The three packets of 1024 bytes fill the
    // 3072-byte buffer without gaps.
    urb_request iso;
    iso.endpoint = 0x83;
    iso.length = 3072;
    iso.flags = 0x0002;
    iso.interval = 8;
    iso.iso = {{0, 1024, 0, 0}, {1024, 1024, 0, 0}, {2048, 1024, 0, 0}};
    urb_request control;
    control.endpoint = 0x80;
    control.length = 18;
    urb_setup(control.setup, 0x80, 6, 0x0100, 0, 18);
    struct {
        const char *name;
        urb_bytes wire;
        urb_header h;
    } cases[] = {
        {"CMD_SUBMIT control", urb_submit_bytes(0x01020304, 0x00010001, control), {}},
        {"CMD_SUBMIT iso", urb_submit_bytes(7, 0x00020003, iso), {}},
        {"CMD_UNLINK", urb_unlink_bytes(9, 0x00010001, 0xfffffffe), {}},
    };
    // The expected header is written out by hand rather than derived from the request. The setup
    // bytes are little-endian, so wValue 0x0100 appears as 0x00, 0x01, while the header's own
    // words are big-endian. The -1 is the packet count of a transfer that is not isochronous.
    cases[0].h = urb_header{kUsbipCmdSubmit,
                            0x01020304,
                            0x00010001,
                            kUsbipDirIn,
                            0,
                            0,
                            18,
                            0,
                            {0x80, 6, 0x00, 0x01, 0, 0, 18, 0},
                            0,
                            -1,
                            0,
                            0,
                            0,
                            0};
    cases[1].h = urb_header{
        kUsbipCmdSubmit, 7, 0x00020003, kUsbipDirIn, 3, 2, 3072, 8, {}, 0, 3, 0, 0, 0, 0};
    cases[2].h =
        urb_header{kUsbipCmdUnlink, 9, 0x00010001, 0, 0, 0, 0, 0, {}, 0, 0, 0, 0, 0, 0xfffffffe};
    for (auto &c : cases) {
        // Only the fixed header is compared: the isochronous case has packet descriptors behind it
        // on the wire, and those are not part of urb_header.
        unsigned char out[kUrbHeaderSize];
        urb_header_encode(c.h, out);
        EXPECT_EQ(urb_bytes(out, out + kUrbHeaderSize),
                  urb_bytes(c.wire.begin(), c.wire.begin() + kUrbHeaderSize))
            << c.name;
        // The whole struct is compared at once, so a field that a command does not carry must
        // decode to zero too, not just be ignored.
        urb_header back;
        ASSERT_EQ(urb_header_decode(c.wire.data(), &back), 0) << c.name;
        EXPECT_EQ(memcmp(&back, &c.h, sizeof back), 0) << c.name;
    }

    // Replies: every field at its offset, big-endian, padding zero.
    urb_header ret{};
    // Distinct byte values show a swapped or shifted field at once, and the negative ones check
    // the sign: -32 becomes ff ff ff e0 and -5 becomes ff ff ff fb. The reply fields run from
    // offset 20 to 39, and the last 8 bytes are padding.
    ret.command = kUsbipRetSubmit;
    ret.seqnum = 0x11223344;
    ret.status = -32;
    ret.actual_length = 0x55667788;
    ret.start_frame = -5;
    ret.number_of_packets = 2;
    ret.error_count = 1;
    unsigned char out[kUrbHeaderSize];
    urb_header_encode(ret, out);
    urb_bytes want = {0, 0, 0, 3, 0x11, 0x22, 0x33, 0x44, 0,    0,    0,    0,    0,    0,
                      0, 0, 0, 0, 0,    0,    0xff, 0xff, 0xff, 0xe0, 0x55, 0x66, 0x77, 0x88};
    want.insert(want.end(),
                {0xff, 0xff, 0xff, 0xfb, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(urb_bytes(out, out + kUrbHeaderSize), want);
    urb_header unlink{};
    unlink.command = kUsbipRetUnlink;
    unlink.seqnum = 5;
    unlink.status = -104;
    urb_header_encode(unlink, out);
    // Apart from command, sequence number and status, an unlink reply is all zeros. Status -104 is
    // 0xffffff98, hence three 0xff bytes from offset 20 and 0x98 at offset 23.
    want = urb_bytes(48, 0);
    want[3] = 4;
    want[7] = 5;
    want[20] = want[21] = want[22] = 0xff;
    want[23] = 0x98;
    EXPECT_EQ(urb_bytes(out, out + kUrbHeaderSize), want);
    urb_header back;
    EXPECT_EQ(urb_header_decode(out, &back), 0);
    EXPECT_EQ(back.status, -104);
    // Any other command is refused.
    out[3] = 5;
    EXPECT_EQ(urb_header_decode(out, &back), -1);

    // A descriptor is four big-endian words: offset, length, actual and status. Here 1000 becomes
    // 00 00 03 e8 and -18 becomes ff ff ff ee; the offset has only its top byte set, to catch a
    // wrong byte order.
    iso_packet p{0x01000000, 1024, 1000, -18};
    // Refilling the buffer with a header first leaves known nonzero bytes in it, so the packet
    // encoder has to write all 16 bytes itself, zeros included.
    urb_header_encode(ret, out);
    iso_packet_encode(p, out);
    EXPECT_EQ(urb_bytes(out, out + 16),
              (urb_bytes{1, 0, 0, 0, 0, 0, 4, 0, 0, 0, 3, 0xe8, 0xff, 0xff, 0xff, 0xee}));
    iso_packet q;
    iso_packet_decode(out, &q);
    EXPECT_EQ(memcmp(&p, &q, sizeof p), 0);
}

// ---- the import answer ----

TEST(Traffic, ImportAnswersAndStatuses) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    const usbip_device *row = usbip_enum_find_by_busid(kBusid);
    ASSERT_NE(row, nullptr);
    // The header is the version 0x0111, the reply code 0x0003 and a 32-bit status, all big-endian.
    // The 312-byte record follows only when the status is 0.
    urb_bytes shared = {0x01, 0x11, 0x00, 0x03, 0, 0, 0, 0};
    const urb_bytes record = expected_record(*row);
    shared.insert(shared.end(), record.begin(), record.end());

    // Shared: the header and the record, nothing more until asked.
    auto first = connect_client(env.port);
    // The request is sent raw and the answer read by length, so this client stays connected and
    // its import stays alive. The busy case further down depends on that.
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->send_raw(import_request_bytes(kBusid)));
    EXPECT_EQ(read_exact(first->conn.fd, shared.size(), 5000), shared);
    ASSERT_TRUE(eventually([] { return live_imports() == 1; }));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the port after the colon is chosen by the system and differs from run to run. No transfer
    // has been submitted yet, so the count is 0.
    auto j = nlohmann::json::parse(usbip_server_list_imports());
    EXPECT_EQ(j[0]["busid"], kBusid);
    EXPECT_EQ(j[0]["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(j[0]["urbs"], 0);
    EXPECT_GT(j[0]["since"].get<int64_t>(), 1600000000);

    // Both refusals are eight bytes with the reason in the last one, and then the server closes.
    // Reading until the close shows that no record follows a refusal.
    struct {
        const char *name;
        const char *busid;
        uint8_t status;
    } cases[] = {
        {"busy", kBusid, 2},
        {"not shared", "1-9", 1},
    };
    for (auto &c : cases) {
        auto other = connect_client(env.port);
        ASSERT_TRUE(other) << c.name;
        ASSERT_TRUE(other->send_raw(import_request_bytes(c.busid))) << c.name;
        urb_bytes want = {0x01, 0x11, 0x00, 0x03, 0, 0, 0, c.status};
        EXPECT_EQ(read_until_close(other->conn.fd, 5000), want) << c.name;
    }
    // The mask has one bit per interface, so 3 is interfaces 0 and 1. It is checked after the
    // refusals to show that they did not disturb the claims of the import still running.
    EXPECT_EQ(env.counters().claimed, 3u);  // both interfaces
}

// An import keeps its worker for as long as it lasts; the worker that waits
// beside it must stay, or nothing accepts the next connection.
TEST(Traffic, AnImportLeavesTheServerAccepting) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    // The destructor puts the idle time back even when an ASSERT leaves the test early. Without it
    // the short period would leak into the tests that run afterwards in the same process.
    struct idle_back {
        ~idle_back() { server_set_idle_ms(0); }
    } restore;
    server_set_idle_ms(50);
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(eventually([] { return live_imports() == 1; }));
    // Several idle periods: spare workers end, the one that waits stays.
    sleep_ms(400);
    // A successful connect proves little, because the kernel completes connections from the listen
    // backlog before anyone accepts them. The test therefore waits for four bytes that the server
    // sends unprompted, which needs a worker that really took the connection.
    sock next(connect_loopback(env.port));
    ASSERT_GE(next.fd, 0);
    EXPECT_EQ(read_exact(next.fd, 4, 3000).size(), 4u) << "no opening: nothing accepted";
}

// The model gets a kernel driver on its interfaces, so the import has to detach it before
// claiming. Two interfaces mean two detaches, and the same two must be attached again when the
// import ends.
TEST(Traffic, KernelDriversDetachedAndGivenBack) {
    services_off off;
    usb_model_config cfg = usb_model_default_config();
    cfg.kernel_driver = "usbfake";
    traffic_env env(nullptr, 0, cfg);
    ASSERT_TRUE(env.ok());
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    EXPECT_EQ(env.counters().driver_detaches, 2);
    EXPECT_EQ(env.counters().claimed, 3u);
    // Destroying the client is what ends the import here. The driver counter is waited for rather
    // than read once, since the device is given back on the server's side after the client has
    // gone.
    c.reset();
    EXPECT_TRUE(no_imports_left());
    EXPECT_TRUE(env.wait([](const usb_model_counters &k) { return k.driver_attaches == 2; }));
}

TEST(Traffic, DeviceThatCannotBeClaimedAnswersThree) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    // Another holder of the device's interfaces makes the claim fail.
    libusb_context *ctx = nullptr;
    // The test opens the model through a libusb context of its own and claims interface 0 only.
    // That is enough: an import needs every interface, so one that is held elsewhere fails it.
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, 0x1209, 0x0001);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    auto c = connect_client(env.port);
    ASSERT_TRUE(c);
    // Status 3 means the device is shared and not busy but could not be taken. The server then
    // closes the connection, unlike after a successful import.
    EXPECT_EQ(c->import(kBusid), 3);
    EXPECT_TRUE(c->closed_by_peer(5000));
    // The claim has to be given up before the second try, which would otherwise fail for the same
    // reason. That try also shows that the failed import left neither a busy mark nor a claim
    // behind.
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    // Released and closed again: a second try works.
    auto d = connect_client(env.port);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->import(kBusid), 0);
}

// With traffic switched off, an import request gets a fixed answer and then the connection ends:
// the import reply, a device list reply, the record and the interface entries. No import may stay
// registered.
TEST(Traffic, TrafficOffKeepsTheProbeBytes) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    usbip_server_set_traffic(0);
    const usbip_device *row = usbip_enum_find_by_busid(kBusid);
    ASSERT_NE(row, nullptr);
    // The first eight bytes are the import reply with status 0. The next twelve are a list reply:
    // version, code 0x0005, status 0 and a device count of 1.
    urb_bytes want = {0x01, 0x11, 0x00, 0x03, 0, 0, 0, 0, 0x01, 0x11,
                      0x00, 0x05, 0,    0,    0, 0, 0, 0, 0,    1};
    urb_bytes record = expected_record(*row);
    want.insert(want.end(), record.begin(), record.end());
    // The probe's interface entries: each interface's own class triple.
    usbip_device copy;
    device_interfaces ifaces{};
    ASSERT_EQ(enum_copy_by_busid(kBusid, &copy, &ifaces), 0);
    // The count is checked before the loop because the record just appended announces this many
    // interfaces. Each entry is four bytes, the class triple and a zero pad.
    ASSERT_EQ(ifaces.count, row->bNumInterfaces);
    for (int i = 0; i < ifaces.count; i++)
        want.insert(want.end(), {ifaces.cls[i][0], ifaces.cls[i][1], ifaces.cls[i][2], 0});
    auto c = connect_client(env.port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_raw(import_request_bytes(kBusid)));
    // Reading to the close rather than to a length also catches extra bytes after the last
    // interface entry.
    EXPECT_EQ(read_until_close(c->conn.fd, 5000), want);
    EXPECT_TRUE(no_imports_left());
    // The device file's close reaches the model on the testbed's thread.
    EXPECT_TRUE(env.wait([](const usb_model_counters &k) { return k.opens == k.closes; }));
}

// ---- transfers ----

TEST(Traffic, ControlBulkAndInterruptRoundTrips) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    urb_reply r;

    // GET_DESCRIPTOR(device), answered from the device's descriptors.
    ASSERT_TRUE(c->control(0x80, 6, 0x0100, 0, {}, 18, &r));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.actual, 18u);
    ASSERT_EQ(r.data.size(), 18u);
    // A device descriptor starts with its own length, 18, and its type, 1. Its 16-bit fields are
    // little-endian, so the vendor id is put together from byte 8 as the low half and byte 9 as
    // the high half.
    EXPECT_EQ(r.data[0], 18);
    EXPECT_EQ(r.data[1], 1);
    EXPECT_EQ(r.data[8] | (r.data[9] << 8), 0x1209);
    // A reply names only its sequence number; the rest of the basic header
    // and the padding are zero.
    EXPECT_EQ(r.devid, 0u);
    EXPECT_EQ(r.direction, 0u);
    EXPECT_EQ(r.ep, 0u);
    EXPECT_EQ(r.padding, urb_bytes(8, 0));
    EXPECT_EQ(r.packets, -1);  // echoed from the command

    // Vendor requests: PING in, STORE out and back.
    ASSERT_TRUE(c->control(0xc0, USB_MODEL_REQ_PING, 0x1234, 0xabcd, {}, 8, &r));
    // The device echoes wValue and wIndex in little-endian order, followed by four fixed bytes. So
    // 0x1234 and 0xabcd come back as 34 12 cd ab, which proves that both setup fields arrived
    // unswapped.
    EXPECT_EQ(r.data, (urb_bytes{0x34, 0x12, 0xcd, 0xab, 0xa5, 0x5a, 0xc3, 0x3c}));
    const urb_bytes stored = pattern(100, 3);
    ASSERT_TRUE(c->control(0x40, USB_MODEL_REQ_STORE, 0, 0, stored, 0, &r));
    EXPECT_EQ(r.status, 0);
    // An OUT reply reports how many bytes the device took but carries no data, so the client must
    // not wait for any.
    EXPECT_EQ(r.actual, 100u);
    EXPECT_TRUE(r.data.empty());
    ASSERT_TRUE(c->control(0xc0, USB_MODEL_REQ_STORE, 0, 0, {}, 200, &r));
    // The read asks for 200 bytes and the device holds 100. Only the bytes that were really moved
    // may follow the reply, not the full buffer.
    EXPECT_EQ(r.data, stored);

    // Bulk echo, with a short IN read and URB_SHORT_NOT_OK.
    const urb_bytes echo = pattern(1000, 9);
    ASSERT_TRUE(c->bulk_out(USB_MODEL_EP_BULK_OUT, echo, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actual, 1000u);
    ASSERT_TRUE(c->bulk_in(USB_MODEL_EP_BULK_IN, 4096, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, echo);
    ASSERT_TRUE(c->bulk_out(USB_MODEL_EP_BULK_OUT, pattern(10, 1), &r));
    // Flag 0x0001 turns a short read into an error. The device returns 10 of the 64 bytes asked
    // for, so the status is negative, yet those 10 bytes still come with the reply.
    urb_request strict;
    strict.endpoint = USB_MODEL_EP_BULK_IN;
    strict.length = 64;
    strict.flags = 0x0001;
    ASSERT_TRUE(c->call(strict, &r));
    EXPECT_EQ(r.status, -121);  // -EREMOTEIO
    EXPECT_EQ(r.data, pattern(10, 1));

    // Interrupt IN completes when the device fires.
    urb_request intr;
    intr.endpoint = USB_MODEL_EP_INT_IN;
    intr.length = 16;
    // The transfer is submitted without waiting for its reply, since nothing completes it until
    // the device fires. The wait below makes sure it has reached the device first; otherwise the
    // report would have no transfer to land in.
    const uint32_t seq = c->submit(intr);
    ASSERT_NE(seq, 0u);
    ASSERT_TRUE(env.wait([](const usb_model_counters &k) { return k.interrupt_pending == 1; }));
    const urb_bytes report = {1, 2, 3, 4, 5};
    ASSERT_TRUE(usb_model_interrupt_fire(env.model.get(), report.data(), report.size()));
    ASSERT_TRUE(c->read(&r));
    EXPECT_EQ(r.seqnum, seq);
    EXPECT_EQ(r.data, report);

    auto j = nlohmann::json::parse(usbip_server_list_imports());
    ASSERT_EQ(j.size(), 1u);
    // Every submit so far counts once: the descriptor read, the ping, two stores, two bulk writes,
    // two bulk reads and the interrupt make nine. Adding a transfer above changes this number.
    EXPECT_EQ(j[0]["urbs"], 9);
}

// Isochronous packets have a place in the client's buffer that differs from their place on the
// wire. Both directions use gaps between the packets, so a server that ignored the offsets would
// deliver wrong bytes.
TEST(Traffic, IsochronousInAndOut) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    urb_reply r;
    // SET_INTERFACE goes through libusb: the model's alternate setting moves.
    ASSERT_TRUE(c->control(0x01, 0x0b, 1, 1, {}, 0, &r));
    EXPECT_EQ(r.status, 0);
    // In SET_INTERFACE wIndex names the interface and wValue the setting, so interface 1 moves to
    // setting 1. The isochronous transfers below need that setting.
    EXPECT_EQ(env.counters().alt_setting[1], 1);
    EXPECT_EQ(env.counters().set_interface_calls, 1);

    // IN: 8 packets of 100 bytes, laid out with gaps of 28 bytes.
    urb_request in;
    in.endpoint = USB_MODEL_EP_ISO_IN;
    // The buffer is 1024 bytes and packet i starts at i * 128, so packet 1 covers bytes 128 to 227
    // and leaves 228 to 255 unused.
    in.length = 8 * 128;
    for (uint32_t i = 0; i < 8; i++) in.iso.push_back({i * 128, 100, 0, 0});
    ASSERT_TRUE(c->call(in, &r));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.packets, 8);
    ASSERT_EQ(r.iso.size(), 8u);
    urb_bytes want;
    int errors = 0;
    for (uint32_t i = 0; i < 8; i++) {
        // The model computes what it sends from the packet and byte index, so the test can predict
        // short and failed packets without recording anything. Whatever error the model gives a
        // packet, the wire must show it as -EXDEV.
        usb_model_iso_packet p = usb_model_iso_in_packet(i, 100);
        EXPECT_EQ(r.iso[i].offset, i * 128) << i;
        EXPECT_EQ(r.iso[i].length, 100u) << i;
        EXPECT_EQ(r.iso[i].actual, p.actual) << i;
        EXPECT_EQ(r.iso[i].status, p.status == 0 ? 0 : kEXDEV) << i;
        if (p.status) errors++;
        // Only the bytes actually received are collected, one packet directly behind the other. If
        // packet 0 moved fewer than 100 bytes, packet 1's data starts that much earlier on the
        // wire, while its descriptor still says offset 128.
        for (unsigned b = 0; b < p.actual; b++) want.push_back(usb_model_iso_in_byte(i, b));
    }
    EXPECT_EQ(r.errors, errors);
    EXPECT_EQ(r.actual, want.size());
    EXPECT_EQ(r.data, want);  // packed: padding is not sent

    // OUT: 4 packets out of a buffer with gaps; the device sees them in order.
    urb_request out;
    out.endpoint = USB_MODEL_EP_ISO_OUT;
    out.data = pattern(4 * 64, 5);
    urb_bytes sent;
    for (uint32_t i = 0; i < 4; i++) {
        out.iso.push_back({i * 64, 40, 0, 0});
        // Packet i takes bytes i * 64 to i * 64 + 39 of the 256-byte buffer. The 24 bytes behind
        // each packet must not reach the device, so four packets add up to 160.
        sent.insert(sent.end(), out.data.begin() + i * 64, out.data.begin() + i * 64 + 40);
    }
    ASSERT_TRUE(c->call(out, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actual, 160u);
    ASSERT_EQ(r.iso.size(), 4u);
    for (const urb_iso &p : r.iso) EXPECT_EQ(p.actual, 40u);
    EXPECT_EQ(usb_model_iso_out(env.model.get()), sent);
}

TEST(Traffic, LargeBulkIntactBothWays) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    urb_stream_bulk(*c, pattern(4u << 20, 11));
    // The device's own count catches what a comparison of echoed data might not explain: a chunk
    // sent twice or dropped changes the total from exactly 4 MiB.
    EXPECT_EQ(env.counters().bulk_out_bytes, 4u << 20);
}

TEST(Traffic, StallAndClearHalt) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    urb_reply r;
    // The stall is set before the read is submitted, so the read meets a halted endpoint instead
    // of waiting for data. It fails with -EPIPE and the connection stays usable.
    ASSERT_TRUE(usb_model_stall(env.model.get(), USB_MODEL_EP_BULK_IN));
    ASSERT_TRUE(c->bulk_in(USB_MODEL_EP_BULK_IN, 64, &r));
    EXPECT_EQ(r.status, kEPIPE);
    EXPECT_EQ(r.actual, 0u);
    // CLEAR_FEATURE(ENDPOINT_HALT) on 0x81 goes through libusb_clear_halt.
    ASSERT_TRUE(c->control(0x02, 1, 0, USB_MODEL_EP_BULK_IN, {}, 0, &r));
    EXPECT_EQ(r.status, 0);
    // A control transfer that was merely passed on could halt and clear the device correctly and
    // still leave this counter at 0. The address is compared with its direction bit, since the IN
    // and OUT endpoints of one number halt separately.
    EXPECT_EQ(env.counters().clear_halts, 1);
    EXPECT_EQ(env.counters().last_clear_halt, USB_MODEL_EP_BULK_IN);
    // New data is echoed once the halt is cleared, to show that the endpoint works again and that
    // the failed read left nothing behind.
    ASSERT_TRUE(c->bulk_out(USB_MODEL_EP_BULK_OUT, pattern(8, 2), &r));
    ASSERT_TRUE(c->bulk_in(USB_MODEL_EP_BULK_IN, 64, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, pattern(8, 2));
}

// The status of the unlink reply tells the client whether the transfer was caught in time. The two
// halves force each outcome in turn by waiting for a known state, so neither depends on timing.
TEST(Traffic, UnlinkBeforeAndAfterCompletion) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    urb_reply r;

    // Before: a bulk IN with nothing to read stays pending until unlinked;
    // RET_UNLINK says -ECONNRESET and no RET_SUBMIT follows for it.
    urb_request pend;
    pend.endpoint = USB_MODEL_EP_BULK_IN;
    pend.length = 512;
    const uint32_t victim = c->submit(pend);
    // The unlink is sent only once the device holds the read. Sent earlier it could overtake the
    // transfer, and the test would no longer show that a pending one is cancelled.
    ASSERT_TRUE(env.wait([](const usb_model_counters &k) { return k.bulk_in_pending == 1; }));
    const uint32_t u = c->unlink(victim);
    ASSERT_TRUE(c->read(&r));
    EXPECT_EQ(r.command, 4u);
    EXPECT_EQ(r.seqnum, u);
    EXPECT_EQ(r.status, kECONNRESET);
    // The basic header takes 20 bytes and the status 4, which leaves 24 bytes of zeros in the
    // 48-byte header.
    EXPECT_EQ(r.padding, urb_bytes(24, 0));
    // The next reply answers the next command.
    ASSERT_TRUE(c->control(0xc0, USB_MODEL_REQ_PING, 1, 2, {}, 8, &r));
    EXPECT_EQ(r.status, 0);

    // After: the transfer's RET_SUBMIT comes first, then RET_UNLINK with 0.
    urb_request ping;
    ping.endpoint = 0x80;
    ping.length = 8;
    urb_setup(ping.setup, 0xc0, USB_MODEL_REQ_PING, 0, 0, 8);
    const uint32_t done = c->submit(ping);
    // Reading the completion first guarantees that the transfer is over before its unlink goes
    // out, so a status of 0 is the only right answer.
    ASSERT_TRUE(c->read(&r));
    EXPECT_EQ(r.command, 3u);
    EXPECT_EQ(r.seqnum, done);
    const uint32_t late = c->unlink(done);
    ASSERT_TRUE(c->read(&r));
    EXPECT_EQ(r.command, 4u);
    EXPECT_EQ(r.seqnum, late);
    EXPECT_EQ(r.status, 0);
    // An unlink of a sequence number never used is answered the same way.
    const uint32_t unknown = c->unlink(999999);
    ASSERT_TRUE(c->read(&r));
    EXPECT_EQ(r.seqnum, unknown);
    EXPECT_EQ(r.status, 0);
}

TEST(Traffic, StateChangesGoThroughLibusb) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    urb_reply r;
    struct {
        const char *name;
        uint8_t type, request;
        uint16_t value, index;
        std::function<bool(const usb_model_counters &)> seen;
    } cases[] = {
        {"SET_CONFIGURATION", 0x00, 9, 1, 0,
         [](const usb_model_counters &k) {
             return k.set_configuration_calls == 1 && k.configuration == 1 && k.claimed == 3u;
         }},
        {"SET_INTERFACE", 0x01, 0x0b, 1, 1,
         [](const usb_model_counters &k) { return k.alt_setting[1] == 1; }},
        // The import's own reset, then the client's.
        {"port reset", 0x23, 3, 4, 1, [](const usb_model_counters &k) { return k.resets == 2; }},
        {"CLEAR_FEATURE(HALT)", 0x02, 1, 0, USB_MODEL_EP_BULK_OUT,
         [](const usb_model_counters &k) {
             return k.clear_halts == 1 && k.last_clear_halt == USB_MODEL_EP_BULK_OUT;
         }},
    };
    for (auto &k : cases) {
        ASSERT_TRUE(c->control(k.type, k.request, k.value, k.index, {}, 0, &r)) << k.name;
        EXPECT_EQ(r.status, 0) << k.name;
        EXPECT_TRUE(k.seen(env.counters())) << k.name;
    }
    // After the reset the interfaces are claimed again and data moves.
    ASSERT_TRUE(c->bulk_out(USB_MODEL_EP_BULK_OUT, pattern(32, 6), &r));
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(c->bulk_in(USB_MODEL_EP_BULK_IN, 64, &r));
    EXPECT_EQ(r.data, pattern(32, 6));
}

// ---- the end of an import ----

TEST(Traffic, EveryEndReleasesTheDevice) {
    services_off off;
    // The cases cover the client leaving in order, the client vanishing, the host withdrawing the
    // device or the whole server, and the device itself going away. Each gets a fresh environment,
    // since stop and unplug leave nothing to go on with.
    enum how { fin, rst, unshare, stop, gone };
    struct {
        const char *name;
        how end;
    } cases[] = {
        {"client FIN", fin}, {"client RST", rst}, {"unshare", unshare},
        {"stop", stop},      {"unplug", gone},
    };
    for (auto &c : cases) {
        traffic_env env;
        ASSERT_TRUE(env.ok()) << c.name;
        auto cl = imported(env.port);
        ASSERT_TRUE(cl) << c.name;
        // Transfers in flight when it ends: two pending bulk IN, one interrupt.
        urb_request q;
        // One request object serves for all three submits: it is changed in between and each
        // submit has already sent its bytes. Nothing feeds the echo and nothing fires the
        // interrupt, so all three stay pending.
        q.endpoint = USB_MODEL_EP_BULK_IN;
        q.length = 512;
        cl->submit(q);
        cl->submit(q);
        q.endpoint = USB_MODEL_EP_INT_IN;
        q.length = 8;
        cl->submit(q);
        ASSERT_TRUE(env.wait([](const usb_model_counters &k) {
            return k.bulk_in_pending == 2 && k.interrupt_pending == 1;
        })) << c.name;
        ASSERT_EQ(live_imports(), 1) << c.name;
        switch (c.end) {
            // Only the sending half is shut, so the client can still read and see the server close
            // its side.
            case fin: shutdown(cl->conn.fd, SHUT_WR); break;
            case rst:
                // A reset leaves no socket to watch, which is why the check for the peer's close
                // is skipped for this case. The descriptor is set to -1 so that the client does
                // not use or close a number that may already belong to something else.
                reset_close(cl->conn.fd);
                cl->conn.fd = -1;
                break;
            case unshare: ASSERT_EQ(usbip_server_unshare(kBusid), 0); break;
            case stop: usbip_server_stop(); break;
            case gone: usb_model_unplug(env.model.get()); break;
        }
        if (c.end != rst) {
            EXPECT_TRUE(cl->closed_by_peer(5000)) << c.name;
        }
        EXPECT_TRUE(no_imports_left()) << c.name;
        // Opens matching closes is not enough: the pending transfers must be gone and the
        // interfaces released as well, or the next import would find the device held.
        EXPECT_TRUE(env.wait([](const usb_model_counters &k) {
            return k.opens == k.closes && k.claimed == 0 && k.bulk_in_pending == 0 &&
                   k.interrupt_pending == 0;
        })) << c.name;
        EXPECT_TRUE(eventually([] { return server_connection_count() == 0; })) << c.name;
        if (c.end == gone) continue;
        // The device can be imported again at once.
        if (c.end == stop) env.port = start_server(nullptr, 0);
        if (c.end == stop || c.end == unshare) {
            ASSERT_EQ(usbip_server_share(kBusid), 0) << c.name;
        }
        auto again = imported(env.port);
        ASSERT_TRUE(again) << c.name;
        urb_reply r;
        EXPECT_TRUE(again->control(0xc0, USB_MODEL_REQ_PING, 0, 0, {}, 8, &r)) << c.name;
    }
}

// The library is torn down while an import still has a read pending that would never finish by
// itself. The cleanup has to cancel it, release the device and close the client's connection.
TEST(Traffic, CleanupWhileImported) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    ASSERT_EQ(usbip_init(), 0);
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    urb_request q;
    q.endpoint = USB_MODEL_EP_BULK_IN;
    q.length = 64;
    c->submit(q);
    ASSERT_TRUE(env.wait([](const usb_model_counters &k) { return k.bulk_in_pending == 1; }));
    usbip_cleanup();
    EXPECT_TRUE(c->closed_by_peer(5000));
    EXPECT_TRUE(no_imports_left());
    EXPECT_TRUE(env.wait([](const usb_model_counters &k) {
        return k.opens == k.closes && k.claimed == 0;
    })) << "every device file closed, nothing claimed";
}

// ---- bad input ----

TEST(Traffic, BrokenFramingClosesTheConnection) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    // Builds a submit with sequence number 7 on a copy of the request, so the cases can share the
    // requests below while choosing device id and endpoint themselves.
    auto submit = [](uint32_t devid, uint8_t ep, const urb_request &r) {
        urb_request q = r;
        q.endpoint = ep;
        return urb_submit_bytes(7, devid, q);
    };
    urb_request plain;
    plain.length = 8;
    urb_request iso_out;
    iso_out.data = pattern(64, 1);
    iso_out.iso = {{0, 64, 0, 0}};
    urb_request iso_outside = iso_out;
    // The packet starts at 32 and is 64 long, so it ends at 96 in a 64-byte buffer.
    iso_outside.iso = {{32, 64, 0, 0}};  // ends past the buffer
    urb_request iso_many = iso_out;
    // The packet count is overridden on its own and the list still holds one descriptor. The
    // server must refuse the number before it tries to read that many descriptors.
    iso_many.packets = 5000;
    urb_request iso_overlap = iso_out;
    // Each packet lies inside the buffer when looked at alone. Only the sum, 128 bytes against 64,
    // gives the request away, so checking the offsets one by one would let it through.
    iso_overlap.iso = {{0, 64, 0, 0}, {0, 64, 0, 0}};  // more bytes than the buffer
    struct {
        const char *name;
        std::function<urb_bytes(uint32_t devid)> bytes;
    } cases[] = {
        {"unknown command",
         [](uint32_t d) {
             urb_bytes b = urb_unlink_bytes(1, d, 0);
             // The header words are big-endian, so the last byte of each word holds small values:
             // offset 3 for the command, 15 for the direction and 19 for the endpoint. Patching
             // that single byte leaves the rest of the header valid.
             b[3] = 9;
             return b;
         }},
        {"reply command",
         [](uint32_t d) {
             urb_bytes b = urb_unlink_bytes(1, d, 0);
             b[3] = 3;
             return b;
         }},
        {"other device", [&](uint32_t d) { return submit(d + 1, 0x81, plain); }},
        {"direction 2",
         [&](uint32_t d) {
             urb_bytes b = submit(d, 0x81, plain);
             b[15] = 2;
             return b;
         }},
        {"endpoint 16",
         [&](uint32_t d) {
             urb_bytes b = submit(d, 0x81, plain);
             b[19] = 16;
             return b;
         }},
        {"5000 iso packets", [&](uint32_t d) { return submit(d, 0x03, iso_many); }},
        {"iso packet outside the buffer", [&](uint32_t d) { return submit(d, 0x03, iso_outside); }},
        {"iso packets longer than the buffer",
         [&](uint32_t d) { return submit(d, 0x03, iso_overlap); }},
    };
    for (auto &c : cases) {
        // Each case ends its connection, so each needs an import of its own. That the next one
        // succeeds also shows that the device was freed after the broken input.
        auto cl = imported(env.port);
        ASSERT_TRUE(cl) << c.name;
        urb_reply r;
        // Iso cases need the isochronous alternate setting.
        ASSERT_TRUE(cl->control(0x01, 0x0b, 1, 1, {}, 0, &r)) << c.name;
        ASSERT_TRUE(cl->send_raw(c.bytes(cl->devid))) << c.name;
        EXPECT_TRUE(cl->closed_by_peer(5000)) << c.name;
        EXPECT_TRUE(no_imports_left()) << c.name;
    }
    EXPECT_TRUE(env.wait([](const usb_model_counters &k) { return k.opens == k.closes; }));
}

// The length of these requests is known, so the server can stay in step with the stream and answer
// with a status instead of closing. All cases run on one connection to prove it.
TEST(Traffic, WellFormedBadRequestsGetAnError) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    urb_request too_long_in;
    too_long_in.endpoint = USB_MODEL_EP_BULK_IN;
    // One byte over the limit, so the limit itself is what gets tested.
    too_long_in.length = (16u << 20) + 1;
    urb_request too_long_out;
    too_long_out.endpoint = USB_MODEL_EP_BULK_OUT;
    too_long_out.data = urb_bytes((16u << 20) + 1, 0x5a);  // read and dropped
    urb_request no_endpoint;
    no_endpoint.endpoint = 0x85;
    no_endpoint.length = 8;
    urb_request wrong_direction;
    wrong_direction.endpoint = 0x02;  // only 0x82 exists
    wrong_direction.data = pattern(8, 0);
    urb_request long_setup;  // wLength longer than the buffer
    long_setup.endpoint = 0x80;
    long_setup.length = 4;
    // The setup packet promises 18 bytes while the transfer's buffer has room for 4. The two
    // lengths come from different fields and have to be checked against each other.
    urb_setup(long_setup.setup, 0x80, 6, 0x0100, 0, 18);
    urb_request stalled_request;  // the device stalls what it does not know
    stalled_request.endpoint = 0x80;
    stalled_request.length = 4;
    urb_setup(stalled_request.setup, 0xc0, 0x7f, 0, 0, 4);
    struct {
        const char *name;
        // A reference, so the table does not copy the 16 MiB request; the requests above must
        // therefore outlive it.
        const urb_request &req;
        int32_t status;
    } cases[] = {
        {"IN longer than 16 MiB", too_long_in, kEINVAL},
        {"OUT longer than 16 MiB", too_long_out, kEINVAL},
        {"no such endpoint", no_endpoint, kENOENT},
        {"wrong direction", wrong_direction, kENOENT},
        {"wLength past the buffer", long_setup, kEINVAL},
        {"unknown vendor request", stalled_request, kEPIPE},
    };
    for (auto &k : cases) {
        urb_reply r;
        ASSERT_TRUE(c->call(k.req, &r)) << k.name;
        EXPECT_EQ(r.status, k.status) << k.name;
        EXPECT_EQ(r.actual, 0u) << k.name;
    }
    // Still in step: an ordinary request works.
    urb_reply r;
    ASSERT_TRUE(c->control(0xc0, USB_MODEL_REQ_PING, 5, 6, {}, 8, &r));
    EXPECT_EQ(r.status, 0);
}

// A client can submit faster than a device completes, so the server stops reading once its limit
// is reached. The reads here never complete because nothing is written to the echo, which makes
// the number accepted exact.
TEST(Traffic, InFlightIsBoundedInCountAndBytes) {
    services_off off;
    struct {
        const char *name;
        uint32_t length;
        int commands;
        int accepted;
    } cases[] = {
        {"count", 64, 1100, 1024},
        // 63 buffers of 1 MiB and their headers fit in 64 MiB, a 64th not.
        {"bytes", 1u << 20, 80, 63},
    };
    for (auto &k : cases) {
        traffic_env env;
        ASSERT_TRUE(env.ok()) << k.name;
        auto c = imported(env.port);
        ASSERT_TRUE(c) << k.name;
        urb_bytes all;
        urb_request q;
        q.endpoint = USB_MODEL_EP_BULK_IN;
        q.length = k.length;
        // The commands are encoded by hand and sent in one go, with sequence numbers from 1. No
        // replies are read, because none will come.
        for (int i = 0; i < k.commands; i++) {
            urb_bytes b = urb_submit_bytes(static_cast<uint32_t>(i + 1), c->devid, q);
            all.insert(all.end(), b.begin(), b.end());
        }
        ASSERT_TRUE(c->send_raw(all)) << k.name;
        const uint64_t want = static_cast<uint64_t>(k.accepted);
        auto urbs = [] {
            auto j = nlohmann::json::parse(usbip_server_list_imports());
            // The list may be empty for a moment, and then the count is taken as 0 so that the
            // polling goes on.
            return j.empty() ? uint64_t{0} : j[0]["urbs"].get<uint64_t>();
        };
        EXPECT_TRUE(eventually([&] { return urbs() == want; })) << k.name << ": " << urbs();
        // Nothing more is read while they are pending.
        usleep(200000);
        // Reaching the number once could also mean that the server is still busy reading. That it
        // has not moved after 200 ms shows that it stopped there.
        EXPECT_EQ(urbs(), want) << k.name;
        // A client that leaves meanwhile is still noticed.
        shutdown(c->conn.fd, SHUT_WR);
        // Commands beyond the limit were sent ahead of the FIN, so the server has to notice the
        // end without first working through them.
        EXPECT_TRUE(c->closed_by_peer(5000)) << k.name;
        EXPECT_TRUE(no_imports_left()) << k.name;
    }
}

// n bulk IN commands of 512 bytes, numbered from 1, in one piece.
urb_bytes bulk_in_commands(uint32_t devid, int n) {
    urb_bytes all;
    urb_request q;
    q.endpoint = USB_MODEL_EP_BULK_IN;
    q.length = 512;
    for (int i = 0; i < n; i++) {
        urb_bytes b = urb_submit_bytes(static_cast<uint32_t>(i + 1), devid, q);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

// Sends it all within timeout_ms, never blocking: false when the server
// stopped reading before the end.
bool send_within(int fd, const urb_bytes &b, int timeout_ms) {
    const int64_t end = mono_now_ms() + timeout_ms;
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        const int64_t left = end - mono_now_ms();
        if (left <= 0) return false;
        pollfd p = {fd, POLLOUT, 0};
        (void)poll(&p, 1, static_cast<int>(left));
    }
    return true;
}

// n pairs of a bulk OUT of `chunk` bytes and a bulk IN that reads them
// back, numbered from 1, in one piece: n * chunk bytes of replies.
urb_bytes echo_pairs(uint32_t devid, int n, uint32_t chunk) {
    urb_bytes all;
    urb_request out, in;
    out.endpoint = USB_MODEL_EP_BULK_OUT;
    out.data = pattern(chunk, 1);
    in.endpoint = USB_MODEL_EP_BULK_IN;
    in.length = chunk;
    for (uint32_t i = 0; i < 2 * static_cast<uint32_t>(n); i += 2) {
        for (const urb_bytes &b :
             {urb_submit_bytes(i + 1, devid, out), urb_submit_bytes(i + 2, devid, in)})
            all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

// Imports again until the answer is no longer "busy"; the milliseconds it
// took, or -1 when no import succeeded within 10 s.
int64_t reimport_ms(int port, std::unique_ptr<urb_client> *out) {
    const int64_t start = mono_now_ms();
    while (mono_now_ms() - start < 10000) {
        auto c = connect_client(port);
        if (!c) return -1;
        const int status = c->import(kBusid);
        if (status == 0) {
            *out = std::move(c);
            return mono_now_ms() - start;
        }
        if (status != 2) return -1;
        sleep_ms(5);
    }
    return -1;
}

TEST(Traffic, AClientThatLeavesWithTransfersQueuedFreesTheDeviceAtOnce) {
    services_off off;
    constexpr int kPairs = 400;
    constexpr uint32_t kChunk = 64 * 1024;
    struct {
        const char *name;
        bool reset;
        bool replies;  // the client reads none of many replies instead
    } cases[] = {
        {"FIN", false, false},
        {"RST", true, false},
        // Its close with replies unread is a reset; the server is blocked
        // writing meanwhile.
        {"replies unread", false, true},
    };
    for (auto &k : cases) {
        traffic_env env;
        ASSERT_TRUE(env.ok()) << k.name;
        auto c = imported(env.port);
        ASSERT_TRUE(c) << k.name;
        if (k.replies) {
            ASSERT_TRUE(send_within(c->conn.fd, echo_pairs(c->devid, kPairs, kChunk), 20000))
                << k.name;
            ASSERT_TRUE(env.wait([](const usb_model_counters &n) {
                return n.bulk_in_bytes == uint64_t{kPairs} * kChunk;
            })) << k.name;
        } else {
            // Far more than the in-flight room: the rest is read ahead, so
            // the client's close does not wait behind them.
            ASSERT_TRUE(send_within(c->conn.fd, bulk_in_commands(c->devid, 5000), 10000)) << k.name;
            ASSERT_TRUE(env.wait([](const usb_model_counters &n) {
                return n.bulk_in_pending == 1024;
            })) << k.name;
        }
        EXPECT_EQ(env.counters().resets, 1) << k.name << ": the claim's reset";
        close_or_reset(c->conn.fd, k.reset);
        c->conn.fd = -1;
        std::unique_ptr<urb_client> again;
        const int64_t ms = reimport_ms(env.port, &again);
        ASSERT_GE(ms, 0) << k.name;
        // The model device answers each cancellation through the testbed,
        // which the sanitizers slow down far more than the server.
        EXPECT_LT(ms, kSanitized ? 5000 : 1000) << k.name;
        auto n = env.counters();
        EXPECT_EQ(n.bulk_in_pending, 0) << k.name;
        EXPECT_LT(n.urbs_submitted, 1100u) << k.name << ": nothing waiting reached the device";
        // Cut short, the device was reset at the end, and again for the new
        // import.
        EXPECT_EQ(n.resets, 3) << k.name;
        urb_reply r;
        ASSERT_TRUE(again->bulk_out(USB_MODEL_EP_BULK_OUT, pattern(32, 9), &r)) << k.name;
        ASSERT_TRUE(again->bulk_in(USB_MODEL_EP_BULK_IN, 64, &r)) << k.name;
        EXPECT_EQ(r.data, pattern(32, 9)) << k.name;
    }
}

TEST(Traffic, AClientThatReadsNoReplyIsTakenAsGone) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    urb_set_write_stall_ms(500);
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    // More replies than the sockets' buffers hold, and none read. The server
    // may give up on the client before all is sent.
    (void)send_within(c->conn.fd, echo_pairs(c->devid, 400, 64 * 1024), 20000);
    EXPECT_TRUE(env.wait([](const usb_model_counters &k) { return k.bulk_in_bytes > 0; }));
    EXPECT_TRUE(no_imports_left());
    EXPECT_TRUE(env.wait(
        [](const usb_model_counters &k) { return k.opens == k.closes && k.claimed == 0; }));
    EXPECT_TRUE(c->closed_by_peer(5000));
    urb_set_write_stall_ms(0);
}

TEST(Traffic, UnlinksAreAnsweredWhileTransfersWait) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    const uint64_t base = env.counters().urbs_submitted;
    ASSERT_TRUE(send_within(c->conn.fd, bulk_in_commands(c->devid, 1100), 10000));
    ASSERT_TRUE(env.wait([](const usb_model_counters &n) { return n.bulk_in_pending == 1024; }));
    // One still waiting, one in flight, one unknown: the kernel's answers.
    const uint32_t waiting = 1050, in_flight = 5, unknown = 99999;
    urb_bytes unlinks;
    std::map<uint32_t, int32_t> want;  // unlink's seqnum: status
    uint32_t seq = 2000;
    for (uint32_t victim : {waiting, in_flight, unknown}) {
        urb_bytes b = urb_unlink_bytes(seq, c->devid, victim);
        unlinks.insert(unlinks.end(), b.begin(), b.end());
        want[seq++] = victim == unknown ? 0 : kECONNRESET;
    }
    ASSERT_TRUE(c->send_raw(unlinks));
    std::map<uint32_t, int32_t> got;
    for (int i = 0; i < 3; i++) {
        urb_reply r;
        ASSERT_TRUE(c->read(&r)) << i;
        EXPECT_EQ(r.command, 4u) << r.seqnum;
        got[r.seqnum] = r.status;
    }
    EXPECT_EQ(got, want);
    // The room the cancelled one left goes to the next waiting command; the
    // unlinked one never reaches the device.
    EXPECT_TRUE(env.wait([base](const usb_model_counters &n) {
        return n.urbs_submitted == base + 1025 && n.bulk_in_pending == 1024;
    }));
    // The rest start in order as room comes: echoed data completes the
    // oldest pending transfers, one command at a time.
    urb_request out;
    out.endpoint = USB_MODEL_EP_BULK_OUT;
    out.data = pattern(512, 3);
    (void)c->submit(out);
    EXPECT_FALSE(usb_model_wait(
        env.model.get(), [](const usb_model_counters &n) { return n.bulk_out_bytes > 0; }, 300))
        << "a command behind waiting ones waits too";
    shutdown(c->conn.fd, SHUT_WR);
    EXPECT_TRUE(c->closed_by_peer(5000));
    EXPECT_TRUE(no_imports_left());
}

TEST(Traffic, TheClaimResetsTheDeviceAndAnOrderlyEndDoesNot) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    // Another program leaves bytes in the device's echo, as a user killed
    // mid-transfer leaves a device mid-command.
    {
        libusb_context *ctx = nullptr;
        ASSERT_EQ(libusb_init(&ctx), 0);
        libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, 0x1209, 0x0001);
        ASSERT_NE(h, nullptr);
        unsigned char stale[100] = {1, 2, 3};
        int done = 0;
        EXPECT_EQ(libusb_bulk_transfer(h, USB_MODEL_EP_BULK_OUT, stale, sizeof stale, &done, 5000),
                  0);
        libusb_close(h);
        libusb_exit(ctx);
    }
    ASSERT_EQ(env.counters().echo_queued, 100u);
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    auto n = env.counters();
    EXPECT_EQ(n.resets, 1);
    EXPECT_EQ(n.echo_queued, 0u);
    urb_reply r;
    ASSERT_TRUE(c->bulk_out(USB_MODEL_EP_BULK_OUT, pattern(16, 4), &r));
    ASSERT_TRUE(c->bulk_in(USB_MODEL_EP_BULK_IN, 512, &r));
    EXPECT_EQ(r.data, pattern(16, 4));
    // Nothing in flight at the client's close: no reset at the end.
    shutdown(c->conn.fd, SHUT_WR);
    EXPECT_TRUE(c->closed_by_peer(5000));
    EXPECT_TRUE(no_imports_left());
    EXPECT_TRUE(env.wait([](const usb_model_counters &k) { return k.opens == k.closes; }));
    EXPECT_EQ(env.counters().resets, 1);
}

// ---- roads ----

TEST(Traffic, EveryRoad) {
    services_off off;
    enum road { plain, tls, password, relay };
    struct {
        const char *name;
        road how;
    } cases[] = {{"plain", plain}, {"TLS", tls}, {"password", password}, {"relay", relay}};
    for (auto &k : cases) {
        // The relay case uses a password as well, so the handshake is shown to pass through the
        // bridge from end to end.
        const char *pw = k.how == password || k.how == relay ? "s3cret" : nullptr;
        traffic_env env(pw, k.how == tls ? 1 : 0);
        ASSERT_TRUE(env.ok()) << k.name;
        std::unique_ptr<urb_client> c;
        std::string relay_peer;
        if (k.how == relay) {
            // The server registers with the relay first and gets a code; the client then asks the
            // relay for that code. Without the registration the relay would have nothing to
            // connect it to.
            int relay_port = start_relay();
            ASSERT_GT(relay_port, 0);
            const char *code = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
            ASSERT_NE(code, nullptr) << usbip_last_error();
            int fd = connect_loopback(relay_port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(write_str(fd, std::string("CONNECT ") + code + "\n"));
            // The relay answers in plain text lines, and after the OK the same socket carries the
            // server's bytes. The reader must take nothing beyond the newline, or the handshake
            // that follows would miss its beginning.
            ASSERT_EQ(read_line_raw(fd, 5000), "OK\n");
            usbip_conn conn = conn_over(fd);
            ASSERT_EQ(usbip_auth_handshake_client(&conn, pw), 0) << usbip_last_error();
            c = std::make_unique<urb_client>(conn);
            ASSERT_EQ(c->import(kBusid), 0);
        } else {
            c = imported(env.port, pw, k.how == tls ? 1 : 0);
            ASSERT_TRUE(c) << k.name;
        }
        urb_reply r;
        ASSERT_TRUE(c->control(0xc0, USB_MODEL_REQ_PING, 7, 8, {}, 8, &r)) << k.name;
        // The ping returns wValue first, low byte leading, so the 7 sent is the first byte back.
        EXPECT_EQ(r.data[0], 7) << k.name;
        urb_stream_bulk(*c, pattern(1u << 20, 4));
        auto j = nlohmann::json::parse(usbip_server_list_imports());
        ASSERT_EQ(j.size(), 1u) << k.name;
        EXPECT_EQ(j[0]["busid"], kBusid) << k.name;
        // Over a relay the peer is the relay's side of the bridge.
        EXPECT_FALSE(j[0]["peer"].get<std::string>().empty()) << k.name;
        // The client is dropped before the environment goes away, so that the import ends by the
        // client's close on this road and not by the server's shutdown.
        c.reset();
        EXPECT_TRUE(no_imports_left()) << k.name;
    }
}

TEST(Traffic, ImportsOverIPv6AndDualStack) {
    services_off off;
    // Both listen addresses are process-wide settings. The guard is declared before the
    // environments, so it runs after they are gone and also when an ASSERT leaves the test early.
    struct restore_listen {
        ~restore_listen() {
            usbip_server_set_listen_address(nullptr);
            usbip_relay_set_listen_address(nullptr);
        }
    } restore;
    // The peer as the import list shows it: an IPv4 client of a dual-stack
    // listener as IPv4, not as a mapped IPv6 address.
    struct {
        const char *listen;
        const char *client;
        const char *peer_prefix;
    } cases[] = {
        {"::1", "::1", "[::1]:"},
        {"::", "::1", "[::1]:"},
        {"::", "127.0.0.1", "127.0.0.1:"},
    };
    for (auto &k : cases) {
        const std::string name = std::string(k.listen) + " from " + k.client;
        // The address has to be set before the environment is built, because the server starts
        // listening in there.
        ASSERT_EQ(usbip_server_set_listen_address(k.listen), 0);
        traffic_env env;
        ASSERT_TRUE(env.ok()) << name;
        auto c = connect_client(env.port, nullptr, 0, k.client);
        ASSERT_TRUE(c) << name << ": " << usbip_last_error();
        ASSERT_EQ(c->import(kBusid), 0) << name;
        urb_reply r;
        ASSERT_TRUE(c->control(0xc0, USB_MODEL_REQ_PING, 9, 8, {}, 8, &r)) << name;
        EXPECT_EQ(r.data[0], 9) << name;
        auto j = nlohmann::json::parse(usbip_server_list_imports());
        ASSERT_EQ(j.size(), 1u) << name;
        // Only the prefix up to the colon is compared, since the client's port changes. The
        // brackets around an IPv6 address keep its own colons apart from the one before the port.
        EXPECT_EQ(j[0]["peer"].get<std::string>().rfind(k.peer_prefix, 0), 0u)
            << name << ": " << j[0]["peer"];
        c.reset();
        EXPECT_TRUE(no_imports_left()) << name;
    }

    // Through a relay on IPv6 loopback alone: registration, the attach
    // connection and the bridge all over IPv6, the traffic through them.
    ASSERT_EQ(usbip_server_set_listen_address("::1"), 0);
    ASSERT_EQ(usbip_relay_set_listen_address("::1"), 0);
    traffic_env env;
    ASSERT_TRUE(env.ok());
    // The relay is started after its listen address was set, and both ends connect to ::1. A step
    // that still used IPv4 would find nobody listening.
    int relay_port = start_relay();
    ASSERT_GT(relay_port, 0) << usbip_last_error();
    const char *code = usbip_server_register_relay("::1", relay_port, nullptr);
    ASSERT_NE(code, nullptr) << usbip_last_error();
    usbip_conn conn;
    // This connection speaks the relay's text lines first and is then used unchanged for the
    // handshake and the import, so its address family holds for the whole way.
    ASSERT_EQ(usbip_conn_connect_deadline(&conn, "::1", relay_port), 0) << usbip_last_error();
    ASSERT_TRUE(write_str(conn.fd, std::string("CONNECT ") + code + "\n"));
    ASSERT_EQ(read_line_raw(conn.fd, 5000), "OK\n");
    ASSERT_EQ(usbip_auth_handshake_client(&conn, nullptr), 0) << usbip_last_error();
    auto c = std::make_unique<urb_client>(conn);
    ASSERT_EQ(c->import(kBusid), 0);
    urb_stream_bulk(*c, pattern(1u << 18, 6));
    auto j = nlohmann::json::parse(usbip_server_list_imports());
    ASSERT_EQ(j.size(), 1u);
    // The server's side of the bridge is its own connection to the relay.
    EXPECT_EQ(j[0]["peer"].get<std::string>().rfind("[::1]:", 0), 0u) << j[0]["peer"];
    c.reset();
    EXPECT_TRUE(no_imports_left());
}

// ---- under load (also run under ThreadSanitizer) ----

// Unlinks race completions on a busy bulk stream: every unlinked transfer is
// answered either by RET_UNLINK -ECONNRESET alone or by its RET_SUBMIT and
// then RET_UNLINK 0; every other transfer by its RET_SUBMIT. Meanwhile a
// host thread lists the imports; at the end the server stops under the
// stream.
TEST(Concurrency, TrafficUnlinksRaceCompletionsAndStopEndsTheStream) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    auto c = imported(env.port);
    ASSERT_TRUE(c);
    std::atomic<bool> listing{true};
    // Listing runs all through the stream and also through the stop, so it meets imports while
    // they are counting and while they are being taken down.
    std::thread lister([&] {
        while (listing.load()) {
            (void)usbip_server_list_imports();
            usleep(1000);
        }
    });
    // The fixed seed makes every run unlink the same transfers. What differs between runs is only
    // whether each unlink arrives before or after the completion.
    std::mt19937 rng(1234);
    std::map<uint32_t, uint32_t> unlink_of;  // unlink seqnum -> victim
    std::set<uint32_t> submits, answered, cancelled;
    int replies_due = 0;
    for (int round = 0; round < 200; round++) {
        urb_request out;
        out.endpoint = USB_MODEL_EP_BULK_OUT;
        out.data = pattern(512, static_cast<uint8_t>(round));
        submits.insert(c->submit(out));
        urb_request in;
        in.endpoint = USB_MODEL_EP_BULK_IN;
        in.length = 512;
        // Each round writes 512 bytes and reads 512, so data for the read is usually on its way
        // when the unlink is sent. That is what makes the race close.
        uint32_t victim = c->submit(in);
        submits.insert(victim);
        replies_due += 2;
        if (rng() % 2) {
            unlink_of[c->unlink(victim)] = victim;
            replies_due++;
        }
    }
    // IN transfers that lost their data to an unlinked one may wait for
    // more: feed the echo until every reply is in.
    urb_reply r;
    std::map<uint32_t, int32_t> unlink_status;
    // The deadline keeps a reply that never arrives from hanging the test.
    int64_t until = mono_now_ms() + 20000;
    while (replies_due > 0 && mono_now_ms() < until) {
        if (!c->read(&r)) {
            urb_request more;
            more.endpoint = USB_MODEL_EP_BULK_OUT;
            more.data = pattern(512, 0);
            submits.insert(c->submit(more));
            replies_due++;
            continue;
        }
        replies_due--;
        if (r.command == 3) {
            EXPECT_TRUE(submits.count(r.seqnum)) << r.seqnum;
            // Inserting into the set fails for a number that is already there, so a second
            // completion of the same transfer is caught.
            EXPECT_TRUE(answered.insert(r.seqnum).second) << "twice: " << r.seqnum;
        } else {
            ASSERT_EQ(r.command, 4u);
            ASSERT_TRUE(unlink_of.count(r.seqnum));
            const uint32_t victim = unlink_of[r.seqnum];
            if (r.status == kECONNRESET) {
                // The transfer was cancelled, so no completion may have come before. Taking it out
                // of the submits also makes a completion that comes later fail the membership
                // check above.
                EXPECT_FALSE(answered.count(victim)) << victim;
                cancelled.insert(victim);
                submits.erase(victim);
            } else {
                EXPECT_EQ(r.status, 0);
                // Status 0 says that the unlink came too late. The completion must then already
                // have been read, because a client forgets the transfer once this reply arrives.
                EXPECT_TRUE(answered.count(victim)) << "RET_UNLINK 0 before its RET_SUBMIT";
            }
        }
    }
    EXPECT_EQ(replies_due, 0);
    // Checked again at the end, for a completion that arrived after the cancellation was reported.
    for (uint32_t s : cancelled) EXPECT_FALSE(answered.count(s)) << s;
    // Stop while transfers are in flight.
    for (int i = 0; i < 8; i++) {
        urb_request in;
        in.endpoint = USB_MODEL_EP_BULK_IN;
        in.length = 512;
        c->submit(in);
    }
    usbip_server_stop();
    EXPECT_TRUE(c->closed_by_peer(5000));
    EXPECT_TRUE(no_imports_left());
    // The lister is ended only after the stop has been checked, and joined before the flag it
    // reads goes out of scope.
    listing = false;
    lister.join();
    EXPECT_TRUE(env.wait(
        [](const usb_model_counters &k) { return k.opens == k.closes && k.bulk_in_pending == 0; }));
}

}  // namespace

// A TLS client that ends in order (its close notification, nothing in
// flight) ends its import as a plain one does: the device is not reset.
TEST(Traffic, AnOrderlyTlsEndDoesNotResetTheDevice) {
    services_off off;
    traffic_env env(nullptr, 1);
    ASSERT_TRUE(env.ok());
    auto c = imported(env.port, nullptr, 1);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->conn.tls_active, 1);
    EXPECT_EQ(env.counters().resets, 1) << "the claim's";
    urb_reply r;
    ASSERT_TRUE(c->bulk_out(USB_MODEL_EP_BULK_OUT, pattern(16, 4), &r));
    ASSERT_TRUE(c->bulk_in(USB_MODEL_EP_BULK_IN, 512, &r));
    tls_end(&c->conn);
    shutdown(c->conn.fd, SHUT_WR);
    EXPECT_TRUE(c->closed_by_peer(5000));
    EXPECT_TRUE(no_imports_left());
    EXPECT_TRUE(env.wait([](const usb_model_counters &k) { return k.opens == k.closes; }));
    EXPECT_EQ(env.counters().resets, 1) << "an orderly end resets nothing";
}

// ---- the stock listener ----

// Plain USB/IP as a stock client speaks it: the request at once, no opening,
// no password even when the main listener asks for one, the same devices,
// an import carrying traffic; the main listener keeps its opening, and the
// stock peers count in the same per-address limit.
TEST(Traffic, StockListenerListsAndImportsWithoutAnOpening) {
    services_off off;
    ASSERT_EQ(usbip_server_set_stock_listener("127.0.0.1", 0), 0) << usbip_last_error();
    traffic_env env("main-only");
    ASSERT_TRUE(env.ok());
    const int sp = usbip_server_stock_port();
    ASSERT_GT(sp, 0) << usbip_last_error();
    const usbip_device *row = usbip_enum_find_by_busid(kBusid);
    ASSERT_NE(row, nullptr);

    sock list(connect_loopback(sp));
    ASSERT_GE(list.fd, 0);
    ASSERT_TRUE(write_all(list.fd, "\x01\x11\x80\x05\0\0\0\0", 8));
    const urb_bytes reply = read_until_close(list.fd, 5000);
    urb_bytes head = {0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 1};
    const urb_bytes record = expected_record(*row);
    head.insert(head.end(), record.begin(), record.end());
    ASSERT_EQ(reply.size(), head.size() + 4u * row->bNumInterfaces);
    EXPECT_EQ(urb_bytes(reply.begin(), reply.begin() + head.size()), head);

    urb_client c(connect_loopback(sp));
    ASSERT_EQ(c.import(kBusid), 0);
    urb_reply r;
    ASSERT_TRUE(c.control(0x80, 6, 0x0100, 0, {}, 18, &r));
    ASSERT_EQ(r.data.size(), 18u);
    EXPECT_EQ(r.data[8] | (r.data[9] << 8), 0x1209);
    auto j = nlohmann::json::parse(usbip_server_list_imports());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["busid"], kBusid);

    sock main(connect_loopback(env.port));
    ASSERT_GE(main.fd, 0);
    EXPECT_EQ(read_exact(main.fd, 36, 5000).size(), 36u) << "the main listener's opening";
    main.reset();

    // The import holds 127.0.0.1's one place: the next stock peer from it
    // is closed unanswered.
    ASSERT_TRUE(wait_served(1));
    ASSERT_EQ(usbip_server_set_limit("connections_per_address", 1), 0);
    sock over(connect_loopback(sp));
    ASSERT_GE(over.fd, 0);
    ASSERT_TRUE(write_all(over.fd, "\x01\x11\x80\x05\0\0\0\0", 8));
    EXPECT_TRUE(read_until_close(over.fd, 5000).empty());
}

// Only the peers the allow list covers are served; any other is closed
// without a byte. Bad settings are refused and change nothing.
TEST(Traffic, StockListenerServesOnlyTheAllowedPeers) {
    services_off off;
    ASSERT_EQ(usbip_server_set_stock_listener("127.0.0.1", 0), 0);
    ASSERT_EQ(usbip_server_set_stock_allow("127.0.0.1/32"), 0) << usbip_last_error();
    for (const char *bad : {"10.0.0.0/33", "::1/129", "host.example", "1.2.3.4/", "1.2.3.4/-1",
                            "127.0.0.1, 10.0.0.0/x"}) {
        EXPECT_EQ(usbip_server_set_stock_allow(bad), -1) << bad;
        EXPECT_NE(strstr(usbip_last_error(), "not an address range"), nullptr) << bad;
    }
    EXPECT_EQ(usbip_server_set_stock_listener("not-an-address", 0), -1);
    EXPECT_EQ(usbip_server_set_stock_listener("127.0.0.1", 70000), -1);
    traffic_env env;
    ASSERT_TRUE(env.ok());
    const int sp = usbip_server_stock_port();
    ASSERT_GT(sp, 0);

    struct {
        const char *source;
        bool served;
    } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}};
    for (const auto &k : cases) {
        sock s(connect_loopback_from(sp, k.source));
        ASSERT_GE(s.fd, 0) << k.source;
        ASSERT_TRUE(write_all(s.fd, "\x01\x11\x80\x05\0\0\0\0", 8));
        EXPECT_EQ(read_until_close(s.fd, 5000).empty(), !k.served) << k.source;
    }
    // A list that covers no IPv4 peer (an IPv6 range never covers one).
    ASSERT_EQ(usbip_server_set_stock_allow("::1"), 0);
    sock v4(connect_loopback(sp));
    ASSERT_TRUE(write_all(v4.fd, "\x01\x11\x80\x05\0\0\0\0", 8));
    EXPECT_TRUE(read_until_close(v4.fd, 5000).empty());

    // Turned off, the next start opens no stock listener.
    usbip_server_stop();
    ASSERT_EQ(usbip_server_set_stock_listener(nullptr, -1), 0);
    ASSERT_GT(start_server(nullptr, 0), 0);
    EXPECT_EQ(usbip_server_stock_port(), -1);
}
