// Direct client queries: two instances of the library talking, in one process
// and across two, and the client's failures against small scripted peers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "client_internal.h"
#include "internal.h"
#include "messages.h"
#include "server_env.h"
#include "server_internal.h"
#include "sockets.h"
#include "transport.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

using std::chrono::steady_clock;

// Runs client queries against servers started in this process, in a helper process or as scripted
// threads, and checks the returned JSON, the last error and, for one reply, the raw bytes. Servers
// usually come from a server_env whose fake devices are shared first and then served on a port
// that each query is given. A query returns a pointer into a buffer that later calls of the same
// thread may refill, so results are parsed, or copied where they are needed longer. Tests that
// change the client timeout affect the queries after it, so its place in a test matters.
const std::vector<std::string> kShared = {"1-2", "1-5", "1-7"};

// The password is "" and not null because it also becomes a std::string argument for the helper
// process, which a null pointer cannot.
struct combination {
    const char *name;
    const char *password;  // "" for none
    int tls;
};
constexpr std::array<combination, 4> kCombinations = {{
    {"plain, no password", "", 0},
    {"plain, password", "s3cret", 0},
    {"TLS, no password", "", 1},
    {"TLS, password", "s3cret", 1},
}};

// What the other instance reports for the fake devices it shares: the
// protocol carries ids, speed and class codes; names are made from the ids.
// The devices are of class 0 with one HID interface, and are named by it as
// the local side names them.
void expect_remote_listing(const combination &c, int port) {
    const char *json = usbip_client_list_remote("127.0.0.1", port, c.password, c.tls);
    // A failed ASSERT leaves only this function; the calling test goes on and still stops its
    // server.
    ASSERT_NE(json, nullptr) << c.name << ": " << usbip_last_error();
    // Parsed into a value of its own, which stays valid through the further queries below.
    auto list = nlohmann::json::parse(json);
    ASSERT_EQ(list.size(), kShared.size()) << c.name;
    for (size_t i = 0; i < kShared.size(); i++) {
        // Reads the one digit after "1-", so the ids in kShared must have single-digit ports. For
        // "1-5" n is 4, which gives vid 0x1004 and pid 0x2004.
        const int n = kShared[i][2] - '1';  // numbered_devices: 1-k has ids 0x1000+k-1
        char vid[8], pid[8];
        snprintf(vid, sizeof vid, "0x%04x", 0x1000 + n);
        snprintf(pid, sizeof pid, "0x%04x", 0x2000 + n);
        // Compared as a whole object, so a key too many or too few fails as well as a wrong value.
        nlohmann::json expect = {{"busid", kShared[i]},
                                 {"vid", vid},
                                 {"pid", pid},
                                 {"vendor", std::string("Vendor_") + vid},
                                 {"product", std::string("Product_") + pid},
                                 {"speed", "high"},
                                 {"class", "hid"}};
        EXPECT_EQ(list[i], expect) << c.name;
    }

    const char *one = usbip_client_device_info("127.0.0.1", port, "1-5", c.password, c.tls);
    ASSERT_NE(one, nullptr) << c.name << ": " << usbip_last_error();
    // Index 1 is "1-5" in kShared: a single query must give exactly the row that the list gives.
    EXPECT_EQ(nlohmann::json::parse(one), list[1]) << c.name;

    // Wrong and absent passwords have different messages: the first is refused by the server, the
    // second by the client once it sees that a password is demanded. The second query also shows
    // that the server still answers after a refusal.
    if (c.password[0] != '\0') {
        EXPECT_EQ(usbip_client_list_remote("127.0.0.1", port, "wrong", c.tls), nullptr) << c.name;
        EXPECT_STREQ(usbip_last_error(), "Authentication rejected by server (invalid password)")
            << c.name;
        EXPECT_EQ(usbip_client_list_remote("127.0.0.1", port, nullptr, c.tls), nullptr) << c.name;
        EXPECT_STREQ(usbip_last_error(),
                     "Server requires password authentication but none was provided")
            << c.name;
    }
}

}  // namespace

TEST(ClientInterop, SeparateProcessEveryTlsAndPasswordCombination) {
    for (const combination &c : kCombinations) {
        // Port 0: the server's process takes a free port and tells it.
        std::vector<std::string> args = {"0", c.password, std::to_string(c.tls)};
        args.insert(args.end(), kShared.begin(), kShared.end());
        auto server = std::make_unique<child_process>(helper_path("usbip_test_server"), args);
        ASSERT_TRUE(server->started()) << c.name;
        const std::string line = server->read_line(60000);
        ASSERT_EQ(line.rfind("READY ", 0), 0u) << c.name << ": " << line;
        const int port = atoi(line.c_str() + 6);
        ASSERT_GT(port, 0) << c.name << ": " << line;
        expect_remote_listing(c, port);
        // Both ways of stopping it end it cleanly.
        EXPECT_EQ(c.tls ? server->terminate() : server->finish(), 0) << c.name;
        EXPECT_EQ(connect_loopback(port), -1) << c.name;
    }
}

// Client and server live in one process here, so a query must work while the same library is
// serving it.
TEST(ClientInterop, OneProcessEveryTlsAndPasswordCombination) {
    server_env env;
    for (const combination &c : kCombinations) {
        for (const std::string &id : kShared) ASSERT_EQ(usbip_server_share(id.c_str()), 0) << id;
        int port = start_server(c.password, c.tls);
        ASSERT_GT(port, 0) << c.name << ": " << usbip_last_error();
        expect_remote_listing(c, port);
        // The next round needs a new service with its own password and TLS setting.
        usbip_server_stop();
    }
}

// Devices of class 0 list remotely with the class they have locally, named
// by their first interface; the reply's interface entries carry each
// interface's own class, subclass and protocol, as a stock client reads them.
TEST(ClientInterop, ClassesAsLocalAndEachInterfaceOnTheWire) {
    // One fake device and the class name expected for it. `sub_proto` pairs up with `interfaces`
    // by position and may be shorter; interfaces without a pair count as subclass 0 and protocol
    // 0.
    struct shared {
        const char *port;
        uint8_t cls;
        std::vector<uint8_t> interfaces;
        std::vector<std::pair<uint8_t, uint8_t>> sub_proto;
        bool active_config;
        const char *class_name;  // null: not of class 0
    };
    // The first interface decides the name, so three audio interfaces followed by a HID one give
    // "audio". Device "6" has a HID interface but no active configuration, so its name must be
    // "other". Device "7" has a class of its own and is checked only in the raw reply. The order
    // matters: the unshare step at the end relies on "1-2" being the second row.
    const std::array<shared, 7> devices = {{
        {"1", 0, {3, 3}, {{1, 1}, {0, 0}}, true, "hid"},
        {"2", 0, {8}, {{6, 0x50}}, true, "mass-storage"},
        {"3.1", 0, {1, 1, 1, 3}, {{1, 0}, {2, 0}, {2, 0}, {0, 0}}, true, "audio"},
        {"4", 0, {0xe0}, {{1, 1}}, true, "wireless"},
        {"5", 0, {0x0a}, {}, true, "other"},
        {"6", 0, {3}, {}, false, "other"},
        {"7", 0xef, {0x0e, 0x0e}, {{1, 0}, {2, 0}}, true, nullptr},
    }};
    std::vector<fake_device> bus;
    // The hub that "3.1" hangs from. It is put on the bus but not shared, so it must not appear in
    // the listing; its devnum 20 stays clear of the 2 to 8 given to the devices.
    fake_device hub;
    hub.port = "3";
    hub.cls = 9;
    hub.interfaces = {9};
    hub.devnum = 20;
    bus.push_back(hub);
    for (size_t i = 0; i < devices.size(); i++) {
        fake_device d;
        d.port = devices[i].port;
        d.devnum = static_cast<int>(i + 2);
        d.vid = static_cast<uint16_t>(0x6000 + i);
        d.cls = devices[i].cls;
        if (d.cls == 0xef) {
            d.sub = 2;
            d.proto = 1;
        }
        d.interfaces = devices[i].interfaces;
        d.interface_sub_proto = devices[i].sub_proto;
        d.active_config = devices[i].active_config;
        bus.push_back(d);
    }
    server_env env;
    // The bus has to be replaced before the ids are shared, since they name devices on the new
    // one.
    env.replace_bus(bus);
    std::vector<std::string> ids;
    // `ids` runs parallel to `devices`, so one index serves the table, the listing and the wire
    // entries below.
    for (const shared &d : devices) {
        ids.push_back(std::string("1-") + d.port);
        ASSERT_EQ(usbip_server_share(ids.back().c_str()), 0) << ids.back();
    }
    int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();

    const char *json = usbip_client_list_remote("127.0.0.1", port, nullptr, 0);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    auto remote = nlohmann::json::parse(json);
    ASSERT_EQ(remote.size(), devices.size());
    for (size_t i = 0; i < devices.size(); i++) {
        if (!devices[i].class_name) continue;
        // The local name is checked first, so a mismatch tells whether the local side or the
        // transfer went wrong.
        const usbip_device *local = usbip_enum_find_by_busid(ids[i].c_str());
        ASSERT_NE(local, nullptr) << ids[i];
        EXPECT_STREQ(local->class_name, devices[i].class_name) << ids[i];
        EXPECT_EQ(remote[i]["busid"], ids[i]);
        EXPECT_EQ(remote[i]["class"], devices[i].class_name) << ids[i];
    }

    // The reply's bytes, read as a stock client reads them.
    usbip_conn conn = conn_over(connect_loopback(port));
    ASSERT_GE(conn.fd, 0);
    conn.deadline_ms = now_ms() + 5000;
    // Even without a password the handshake comes first on the connection; the request follows
    // only after it succeeds.
    ASSERT_EQ(usbip_auth_handshake_client(&conn, nullptr), 0) << usbip_last_error();
    ASSERT_EQ(usbip_send_op_req_devlist(&conn), 0) << usbip_last_error();
    // The 8-byte message header and the 4-byte number of devices, which is why the count is read
    // at offset 8.
    uint8_t head[12];
    ASSERT_EQ(usbip_conn_recv_all(&conn, head, sizeof head), 0) << usbip_last_error();
    ASSERT_EQ(get_be32(head + 8), devices.size());
    for (size_t i = 0; i < devices.size(); i++) {
        // Each device takes 312 fixed bytes followed by 4 for each interface. The bus id starts at
        // offset 256, and the last byte, 311, holds the number of interface entries that follow.
        uint8_t entry[312];
        ASSERT_EQ(usbip_conn_recv_all(&conn, entry, sizeof entry), 0) << ids[i];
        EXPECT_EQ(std::string(reinterpret_cast<char *>(entry + 256)), ids[i]);
        const shared &d = devices[i];
        // Without a configuration the one entry written repeats the device's
        // class triple.
        std::vector<std::array<uint8_t, 4>> want;
        if (!d.active_config) want.push_back({d.cls, 0, 0, 0});
        // For device "1" this builds {3, 1, 1, 0} and {3, 0, 0, 0}. For device "6" the loop does
        // not run, and the single entry added above is all zeros.
        for (size_t k = 0; d.active_config && k < d.interfaces.size(); k++) {
            const auto sp = k < d.sub_proto.size() ? d.sub_proto[k] : std::pair<uint8_t, uint8_t>{};
            want.push_back({d.interfaces[k], sp.first, sp.second, 0});
        }
        // Has to stop the test: with a wrong count the reads below would lose their place, and
        // every later device would be read from the wrong offset.
        ASSERT_EQ(entry[311], want.size()) << ids[i];
        for (size_t k = 0; k < want.size(); k++) {
            std::array<uint8_t, 4> got{};
            ASSERT_EQ(usbip_conn_recv_all(&conn, got.data(), got.size()), 0) << ids[i];
            EXPECT_EQ(got, want[k]) << ids[i] << ", interface " << k;
        }
    }
    usbip_conn_close(&conn);

    // Unsharing a row takes its interfaces with it: the rows after it keep
    // their own.
    ASSERT_EQ(usbip_server_unshare("1-2"), 0);
    json = usbip_client_list_remote("127.0.0.1", port, nullptr, 0);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    remote = nlohmann::json::parse(json);
    ASSERT_EQ(remote.size(), devices.size() - 1);
    // Starts behind the removed row, whose followers have each moved up by one: "1-3.1" goes from
    // index 2 to 1 and must still be "audio". Had the interfaces stayed in place, it would have
    // got those of "1-2" and become "mass-storage".
    for (size_t i = 2; i < devices.size(); i++) {
        EXPECT_EQ(remote[i - 1]["busid"], ids[i]);
        if (devices[i].class_name) {
            EXPECT_EQ(remote[i - 1]["class"], devices[i].class_name) << ids[i];
        }
    }
}

// Arguments are checked before anything is dialled, each call with its own message, and with TLS
// asked for as well as without.
TEST(Client, InvalidArgumentsTryNoConnection) {
    // The calls with a null host or bus id carry this listener's port, so a connection they made
    // would wait in its queue and be found by the one check after the loop.
    tcp_listener l;
    ASSERT_GT(l.port, 0);
    const int port = l.port;
    struct bad_call {
        const char *name;
        std::function<const char *()> call;
        const char *error;
    };
    const char *list_error = "Invalid host or port";
    const char *info_error = "Invalid parameters for client_device_info";
    const std::array<bad_call, 7> calls = {{
        {"list, null host", [&] { return usbip_client_list_remote(nullptr, port, nullptr, 0); },
         list_error},
        {"list, port 0", [] { return usbip_client_list_remote("127.0.0.1", 0, nullptr, 0); },
         list_error},
        {"list, negative port",
         [] { return usbip_client_list_remote("127.0.0.1", -1, nullptr, 1); }, list_error},
        {"info, null host",
         [&] { return usbip_client_device_info(nullptr, port, "1-1", nullptr, 0); }, info_error},
        {"info, null bus id",
         [&] { return usbip_client_device_info("127.0.0.1", port, nullptr, nullptr, 0); },
         info_error},
        {"info, port 0", [] { return usbip_client_device_info("127.0.0.1", 0, "1-1", nullptr, 0); },
         info_error},
        {"info, negative port",
         [] { return usbip_client_device_info("127.0.0.1", -7, "1-1", nullptr, 1); }, info_error},
    }};
    for (const bad_call &c : calls) {
        // Set anew for each call, so a message left by the previous one cannot satisfy the check.
        usbip_set_last_error("kept");
        EXPECT_EQ(c.call(), nullptr) << c.name;
        EXPECT_STREQ(usbip_last_error(), c.error) << c.name;
    }
    EXPECT_EQ(l.accept_one(200), -1) << "no call reached the listener";

    // For contrast, valid arguments with a port that refuses: this call does try to connect and
    // names the target in its error. The object stays in scope because it stands behind the port.
    const refusing_port refusing;
    const int closed = refusing.port;
    EXPECT_EQ(usbip_client_list_remote("127.0.0.1", closed, nullptr, 0), nullptr);
    EXPECT_EQ(std::string(usbip_last_error()),
              "Could not connect to 127.0.0.1:" + std::to_string(closed));
}

// Null and empty passwords count as none given and fail in the client; the others go to the
// server. "Secret" checks that case counts, "secret2" that a password which merely begins with the
// right one is refused.
TEST(Client, PasswordMessages) {
    server_env env;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    int port = start_server("secret", 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    struct attempt {
        const char *name;
        const char *password;
        const char *error;  // null: admitted
    };
    const char *missing = "Server requires password authentication but none was provided";
    const char *rejected = "Authentication rejected by server (invalid password)";
    const std::array<attempt, 5> attempts = {{
        {"null password", nullptr, missing},
        {"empty password", "", missing},
        {"wrong password", "Secret", rejected},
        {"longer password", "secret2", rejected},
        {"right password", "secret", nullptr},
    }};
    for (const attempt &a : attempts) {
        const char *list = usbip_client_list_remote("127.0.0.1", port, a.password, 0);
        const char *info = usbip_client_device_info("127.0.0.1", port, "1-1", a.password, 0);
        if (a.error) {
            EXPECT_EQ(list, nullptr) << a.name;
            EXPECT_EQ(info, nullptr) << a.name;
            // Both queries have run by now, so this is the message of the second one, the device
            // query.
            EXPECT_STREQ(usbip_last_error(), a.error) << a.name;
        } else {
            EXPECT_NE(list, nullptr) << a.name << ": " << usbip_last_error();
            EXPECT_NE(info, nullptr) << a.name << ": " << usbip_last_error();
        }
    }
}

// 127 characters is the longest password, whole on both sides; one more is
// refused where it enters, before any socket is opened, instead of being cut
// (a cut server password once admitted the 127-character prefix and refused
// the password itself).
TEST(Client, PasswordsOfMoreThan127CharactersAreRefusedNotCut) {
    server_env env;
    services_off off;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    const std::string longest(127, 'p');
    // 128 characters, one over the limit, whose first 127 are the server's real password; cutting
    // it would make it valid.
    const std::string too_long = longest + "q";

    const int refused_port = free_port();
    usbip_set_last_error("kept");
    EXPECT_EQ(usbip_server_start(refused_port, too_long.c_str(), 0), -1);
    EXPECT_STREQ(usbip_last_error(), "server_start: password longer than 127 characters");
    // The refused start must leave neither the running flag set nor a socket bound.
    EXPECT_EQ(g_server_running.load(), 0);
    EXPECT_EQ(connect_loopback(refused_port), -1) << "nothing listens after a refused start";

    const int port = start_server(longest.c_str(), 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    // A query by code goes through a relay, so the server is registered with one and the code it
    // receives is used below.
    const int relay_port = start_relay();
    ASSERT_GT(relay_port, 0) << usbip_last_error();
    const char *code_text = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
    ASSERT_NE(code_text, nullptr) << usbip_last_error();
    // Copied, because it is used again after many other library calls.
    const std::string code = code_text;

    // Every client call, aimed at a listener that must see no connection.
    tcp_listener watch;
    ASSERT_GT(watch.port, 0);
    // The port is a parameter of the call, so the same query can be aimed at the watching listener
    // and at the service that really answers.
    struct entry {
        const char *name;
        std::function<const char *(int port, const char *password)> call;
        int port;  // where the call succeeds with the longest password
        const char *error;
    };
    const std::array<entry, 3> entries = {{
        {"list",
         [](int p, const char *pw) { return usbip_client_list_remote("127.0.0.1", p, pw, 0); },
         port, "client_list_remote: password longer than 127 characters"},
        {"info",
         [](int p, const char *pw) {
             return usbip_client_device_info("127.0.0.1", p, "1-1", pw, 0);
         },
         port, "client_device_info: password longer than 127 characters"},
        {"by code",
         [&code](int p, const char *pw) {
             // Takes the relay's port, not the server's, and finds the server by its code.
             return usbip_client_list_by_code("127.0.0.1", p, code.c_str(), pw);
         },
         relay_port, "client_list_by_code: password longer than 127 characters"},
    }};
    for (const entry &e : entries) {
        usbip_set_last_error("kept");
        // Refused on length alone, so it never reaches the listener it is aimed at.
        EXPECT_EQ(e.call(watch.port, too_long.c_str()), nullptr) << e.name;
        EXPECT_STREQ(usbip_last_error(), e.error) << e.name;
        EXPECT_NE(e.call(e.port, longest.c_str()), nullptr) << e.name << ": " << usbip_last_error();
        // With 126 characters the length is fine and the server itself must refuse, which proves
        // that the 127th character is compared too.
        EXPECT_EQ(e.call(e.port, longest.substr(0, 126).c_str()), nullptr) << e.name;
        EXPECT_STREQ(usbip_last_error(), "Authentication rejected by server (invalid password)")
            << e.name;
    }
    EXPECT_EQ(watch.accept_one(200), -1) << "a refused password opened a connection";
}

// Nothing is ever accepted here, so the four connections of the two rounds stay in the listener's
// queue of 64.
TEST(Client, SilentServerGivesTheAcceptedButSilentTimeout) {
    // The kernel completes the connection; nobody ever answers on it.
    tcp_listener silent(64);
    ASSERT_GT(silent.port, 0);
    // The limit holds for each query separately, so two of them in a row take about 2000 ms.
    usbip_client_set_timeout_value(1000);
    for (int tls : {0, 1}) {
        const char *name = tls ? "TLS" : "plain";
        // Taken once for both queries: the lower bound of 1900 fails if either one returns early.
        auto t0 = steady_clock::now();
        EXPECT_EQ(usbip_client_list_remote("127.0.0.1", silent.port, "pw", tls), nullptr) << name;
        // The handshake wrote its own message first; the timeout wins.
        EXPECT_EQ(std::string(usbip_last_error()),
                  timeout_text(1, loopback_target(silent.port), kSilent))
            << name;
        EXPECT_EQ(usbip_client_device_info("127.0.0.1", silent.port, "1-1", nullptr, tls), nullptr)
            << name;
        EXPECT_EQ(std::string(usbip_last_error()),
                  timeout_text(1, loopback_target(silent.port), kSilent))
            << name;
        const int64_t took = elapsed_ms(t0);
        EXPECT_GE(took, 1900) << name;
        EXPECT_LT(took, 6000) << name;
    }
    // Set back so that the short limit does not carry over to later tests in this process.
    usbip_client_set_timeout_value(0);
}

// In TLS the client speaks first, while a plain client waits for the server's opening. Each end
// thus waits for the other until the client's limit ends it, which gives the same timeout text as
// a silent server.
TEST(Client, PlainClientAgainstTlsServerTimesOut) {
    server_env env;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    int port = start_server("pw", 1);
    ASSERT_GT(port, 0) << usbip_last_error();
    usbip_client_set_timeout_value(1000);
    EXPECT_EQ(usbip_client_list_remote("127.0.0.1", port, "pw", 0), nullptr);
    EXPECT_EQ(std::string(usbip_last_error()), timeout_text(1, loopback_target(port), kSilent));
    // Once the client gives up, the server's TLS handshake fails and its
    // connection ends.
    EXPECT_TRUE(wait_served(0)) << server_connection_count();
    // The same server must still serve a proper TLS client after the failed one.
    EXPECT_NE(usbip_client_list_remote("127.0.0.1", port, "pw", 1), nullptr) << usbip_last_error();
}

TEST(Client, ServerListingMoreThanSixtyFourDevices) {
    // A scripted server of the library's own messages with 70 rows, more than
    // a real shared table can hold.
    std::vector<usbip_device> rows(70);
    // Row i has bus id "9-" followed by i + 1 and vendor 0x4000 + i. The interface counts go 0, 1,
    // 2, 0 and so on, so entries differ in length on the wire, and a client that stepped wrongly
    // over them would misread the rows that follow.
    for (size_t i = 0; i < rows.size(); i++) {
        memset(&rows[i], 0, sizeof rows[i]);
        snprintf(rows[i].busid, sizeof rows[i].busid, "9-%zu", i + 1);
        rows[i].idVendor = static_cast<uint16_t>(0x4000 + i);
        rows[i].speed = 4;  // local super speed
        rows[i].bNumInterfaces = static_cast<uint8_t>(i % 3);
    }
    tcp_listener l;
    ASSERT_GT(l.port, 0);
    std::atomic<int> served{0};
    std::thread peer([&] {
        // One round for each of the three queries below; a further query would find nobody to
        // answer it.
        for (int n = 0; n < 3; n++) {
            // Gives up if no client comes, so that the join() below cannot hang on a query that
            // failed to connect.
            int fd = l.accept_one(10000);
            if (fd < 0) return;
            usbip_conn c = conn_over(fd);
            // Counts a round only when handshake, request and the complete 70-row reply all went
            // through.
            if (usbip_auth_handshake_server(&c, nullptr) == 0 &&
                usbip_recv_op_req_devlist(&c) == 0 &&
                usbip_send_op_rep_devlist(&c, rows.data(), static_cast<int>(rows.size())) == 0)
                served++;
            usbip_conn_close(&c);
        }
    });
    const char *json = usbip_client_list_remote("127.0.0.1", l.port, nullptr, 0);
    EXPECT_NE(json, nullptr) << usbip_last_error();
    std::vector<std::string> ids = busids_of(json);
    // The client keeps the first 64 rows, in order, and drops the other six without failing.
    ASSERT_EQ(ids.size(), 64u);
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(ids[i], rows[i].busid);
    EXPECT_EQ(nlohmann::json::parse(json)[63]["speed"], "super");

    // The last row kept: "9-64" is index 63, and 0x4000 + 63 is 0x403f.
    const char *last = usbip_client_device_info("127.0.0.1", l.port, "9-64", nullptr, 0);
    ASSERT_NE(last, nullptr) << usbip_last_error();
    EXPECT_EQ(nlohmann::json::parse(last)["vid"], "0x403f");
    // This row was sent but lies beyond the 64 that are kept, so the query reports it as not
    // found.
    EXPECT_EQ(usbip_client_device_info("127.0.0.1", l.port, "9-65", nullptr, 0), nullptr);
    EXPECT_STREQ(usbip_last_error(), "Remote device with busid '9-65' not found");
    // The counter is final only once the peer has finished its three rounds.
    peer.join();
    EXPECT_EQ(served.load(), 3) << "each query read the whole reply";
}

// A server with nothing shared gives an empty array and not null, so callers can tell it from a
// failure.
TEST(Client, EmptyServerAndAbsentDevices) {
    server_env env;
    int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    EXPECT_STREQ(usbip_client_list_remote("127.0.0.1", port, nullptr, 0), "[]");
    struct lookup {
        const char *busid;
        const char *error;
    };
    // Bus ids must match whole: an empty one finds nothing, and "1-3 " with a trailing space does
    // not find the shared "1-3".
    const std::array<lookup, 3> absent = {{
        {"1-1", "Remote device with busid '1-1' not found"},
        {"", "Remote device with busid '' not found"},
        {"1-3 ", "Remote device with busid '1-3 ' not found"},
    }};
    // Shared after the server has started, and visible to the queries that follow without a
    // restart.
    ASSERT_EQ(usbip_server_share("1-3"), 0);
    for (const lookup &a : absent) {
        EXPECT_EQ(usbip_client_device_info("127.0.0.1", port, a.busid, nullptr, 0), nullptr)
            << a.busid;
        EXPECT_STREQ(usbip_last_error(), a.error) << a.busid;
    }
    const char *found = usbip_client_device_info("127.0.0.1", port, "1-3", nullptr, 0);
    ASSERT_NE(found, nullptr) << usbip_last_error();
    EXPECT_EQ(nlohmann::json::parse(found)["busid"], "1-3");
}

// Pins down how long a returned list stays valid: until the same thread next renders a list, while
// device queries, failed lists and other threads leave it alone.
TEST(Client, ResultBuffers) {
    server_env env;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();

    const char *first = usbip_client_list_remote("127.0.0.1", port, nullptr, 0);
    ASSERT_NE(first, nullptr) << usbip_last_error();
    // A copy to compare with, since `first` points into the buffer under test.
    const std::string first_text = first;
    // A device query and a failed list leave the list buffer alone.
    ASSERT_NE(usbip_client_device_info("127.0.0.1", port, "1-1", nullptr, 0), nullptr);
    EXPECT_EQ(usbip_client_list_remote("127.0.0.1", free_port(), nullptr, 0), nullptr);
    EXPECT_EQ(first, first_text);

    ASSERT_EQ(usbip_server_share("1-2"), 0);
    const char *second = usbip_client_list_remote("127.0.0.1", port, nullptr, 0);
    // Compares the two addresses, not the texts; `first` now reads as the new list too.
    EXPECT_EQ(second, first) << "the second list reuses the thread's buffer";
    EXPECT_EQ(busids_of(second), (std::vector<std::string>{"1-1", "1-2"}));

    // The renderer behind both list queries fills the same buffer.
    EXPECT_EQ(format_devices_json(nullptr, 0), first);
    EXPECT_STREQ(first, "[]");
    usbip_device d;
    memset(&d, 0, sizeof d);
    // A quote in the bus id must be escaped, or the text would not parse as JSON and the id could
    // not come back unchanged.
    copy_text(d.busid, sizeof d.busid, "x\"y");
    // A negative count is treated as zero devices, even with a valid pointer.
    EXPECT_STREQ(format_devices_json(&d, -2), "[]");
    EXPECT_EQ(busids_of(format_devices_json(&d, 1)), std::vector<std::string>{"x\"y"});

    // Another thread has buffers of its own.
    const char *theirs = nullptr;
    std::string their_text;
    std::thread t([&] {
        theirs = usbip_client_list_remote("127.0.0.1", port, nullptr, 0);
        // Copied inside the thread, because its buffer need not outlive it; afterwards only the
        // address in `theirs` is compared.
        if (theirs) their_text = theirs;
    });
    t.join();
    EXPECT_NE(theirs, first);
    EXPECT_EQ(busids_of(their_text.c_str()), (std::vector<std::string>{"1-1", "1-2"}));
    // This thread's buffer still holds its own last rendering, untouched by the other thread's
    // query.
    EXPECT_EQ(busids_of(first), std::vector<std::string>{"x\"y"});
}
