// The relay service and the protocol's line reader, driven by small socket
// peers that play the sharing server and the client over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal.h"
#include "relay_internal.h"
#include "relay_peer.h"
#include "server_env.h"
#include "sockets.h"
#include "transport.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

const std::string kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A running relay on a free port, stopped at the end of the scope.
struct relay_on {
    int port = start_relay();
    relay_on() { EXPECT_GT(port, 0) << usbip_last_error(); }
    ~relay_on() { usbip_relay_stop(); }
};

// Nothing arrives (no byte, no end of stream) within ms.
bool quiet(int fd, int ms) { return wait_fd(fd, POLLIN, ms) == 0; }

// What a test starts from: descriptors open and relay sockets not yet closed.
struct baseline {
    int fds = open_fd_count();
    int relay_sockets = relay_connection_count();
};

// Every socket the test made closed again. At most the starting figures: a
// pairing handler left waiting by an earlier test in the same process may
// close its socket meanwhile.
void expect_nothing_left(const baseline &b) {
    EXPECT_TRUE(eventually([&] { return relay_connection_count() <= b.relay_sockets; }))
        << relay_connection_count() << " relay sockets still open";
    EXPECT_TRUE(eventually([&] { return open_fd_count() <= b.fds; }))
        << open_fd_count() << " descriptors open, " << b.fds << " at the start";
}

uint8_t pattern(uint64_t i, uint8_t seed) {
    return static_cast<uint8_t>((i * 2654435761u >> 11) ^ seed);
}

}  // namespace

// Declared first: in a single run of this binary it sees the relay unstarted.
TEST(Relay, LifecycleAndStartFailures) {
    EXPECT_STREQ(usbip_relay_list_codes(), "[]");
    usbip_relay_stop();  // before any start: nothing

    tcp_listener taken;
    ASSERT_GT(taken.port, 0);
    EXPECT_EQ(usbip_relay_start(taken.port), -1);
    EXPECT_EQ(std::string(usbip_last_error()),
              "relay_start: bind() failed on port " + std::to_string(taken.port));
    EXPECT_EQ(usbip_relay_start(70000), -1);
    EXPECT_STREQ(usbip_last_error(), "relay_start: invalid port 70000 (must be 0-65535)");

    {
        relay_on relay;
        int other = free_port();
        EXPECT_EQ(usbip_relay_start(other), 0);  // already running: port ignored
        EXPECT_EQ(connect_loopback(other), -1);
        registration r = register_server(relay.port);
        EXPECT_EQ(r.code.size(), 6u);
        usbip_relay_stop();
        EXPECT_TRUE(wait_closed(r.control.fd, 2000));
        usbip_relay_stop();  // second stop: nothing
        EXPECT_STREQ(usbip_relay_list_codes(), "[]");
        EXPECT_EQ(connect_loopback(relay.port), -1);
    }
}

TEST(ReadLine, CutsAndDropsCarriageReturns) {
    struct line_case {
        const char *name;
        std::string sent;
        int size;
        int result;
        std::string line;
        std::string rest;  // left in the socket for the next read
    };
    const std::array<line_case, 10> cases{{
        {"plain", "abc\n", 16, 3, "abc", ""},
        {"CR LF", "abc\r\n", 16, 3, "abc", ""},
        {"CR anywhere", "\ra\rb\r\r\n", 16, 2, "ab", ""},
        {"empty", "\n", 16, 0, "", ""},
        {"CR alone", "\r\n", 16, 0, "", ""},
        {"bytes after the line stay", "HI\nnext bytes", 16, 2, "HI", "next bytes"},
        {"cut at size-1", "abcdefgh\n", 4, 3, "abc", "defgh\n"},
        {"exact fit leaves the LF", "abc\n", 4, 3, "abc", "\n"},
        {"last that fits", "ab\n", 4, 2, "ab", ""},
        {"a dropped CR takes no room", "a\rbc\n", 3, 2, "ab", "c\n"},
    }};
    for (const line_case &c : cases) {
        tcp_pair p;
        ASSERT_TRUE(write_str(p.a, c.sent)) << c.name;
        shutdown(p.a, SHUT_WR);
        char buf[64];
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(read_line(p.b, buf, c.size, 2, 0), c.result) << c.name;
        EXPECT_EQ(std::string(buf), c.line) << c.name;
        EXPECT_EQ(buf[c.size], 'X') << c.name << ": wrote past the buffer";
        EXPECT_EQ(text(read_until_close(p.b, 2000)), c.rest) << c.name;
    }
}

TEST(ReadLine, EndOfStreamAndPerByteWaits) {
    char buf[64];
    {
        tcp_pair p;
        shutdown(p.a, SHUT_WR);
        EXPECT_EQ(read_line(p.b, buf, sizeof buf, 2, 0), -1) << "end of stream";
    }
    {
        tcp_pair p;
        write_str(p.a, "partial");
        shutdown(p.a, SHUT_WR);
        EXPECT_EQ(read_line(p.b, buf, sizeof buf, 2, 0), -1) << "end of stream inside a line";
    }
    {
        tcp_pair p;
        int64_t t0 = now_ms();
        EXPECT_EQ(read_line(p.b, buf, sizeof buf, 1, 0), -1) << "silence";
        int64_t waited = now_ms() - t0;
        EXPECT_GE(waited, 950);
        EXPECT_LT(waited, 3000);
    }
    {
        // Each byte within its own wait: the line lasts longer than one wait.
        tcp_pair p;
        std::thread slow([fd = p.a] {
            for (const char *piece : {"a", "b", "c\n"}) {
                usleep(600000);
                write_str(fd, piece);
            }
        });
        int64_t t0 = now_ms();
        EXPECT_EQ(read_line(p.b, buf, sizeof buf, 1, 0), 3);
        EXPECT_GE(now_ms() - t0, 1500);
        EXPECT_STREQ(buf, "abc");
        slow.join();
    }
    {
        // poll, not a fixed descriptor set: numbers past 1023 work.
        tcp_pair p;
        int high = dup2(p.b, 1500);
        ASSERT_EQ(high, 1500);
        write_str(p.a, "high\n");
        EXPECT_EQ(read_line(high, buf, sizeof buf, 2, 0), 4);
        EXPECT_STREQ(buf, "high");
        close(high);
    }
    {
        tcp_pair p;
        EXPECT_EQ(read_line(p.b, buf, 0, 1, 0), -1) << "no room for the terminator";
        EXPECT_EQ(read_line(p.b, nullptr, 8, 1, 0), -1);
    }
}

// The deadline bounds the whole line, whatever the per-byte wait; a line that
// completes in time is read as without one.
TEST(ReadLine, DeadlineBoundsTheWholeLine) {
    struct deadline_case {
        const char *name;
        int byte_wait_seconds;
        bool trickle;  // a byte every 100 ms, never a line feed
    };
    const std::array<deadline_case, 3> cases{{
        {"silence", 5, false},
        {"silence, no per-byte limit", -1, false},
        {"trickle", 1, true},
    }};
    char buf[64];
    for (const deadline_case &c : cases) {
        tcp_pair p;
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            for (int i = 0; c.trickle && i < 30 && !stop.load(); i++) {
                write_str(p.a, "x");
                usleep(100000);
            }
        });
        const int64_t t0 = now_ms();
        EXPECT_EQ(read_line(p.b, buf, sizeof buf, c.byte_wait_seconds, t0 + 400), -1) << c.name;
        const int64_t waited = now_ms() - t0;
        stop = true;
        peer.join();
        EXPECT_STREQ(buf, "") << c.name;
        EXPECT_GE(waited, 390) << c.name;
        EXPECT_LT(waited, 1500) << c.name;
    }
    {
        tcp_pair p;
        write_str(p.a, "in time\n");
        EXPECT_EQ(read_line(p.b, buf, sizeof buf, 5, now_ms() + 2000), 7);
        EXPECT_STREQ(buf, "in time");
    }
    {
        // Past the deadline nothing is taken, even when a line is waiting.
        tcp_pair p;
        write_str(p.a, "late\n");
        EXPECT_TRUE(eventually([&] { return wait_fd(p.b, POLLIN, 0) == 1; }));
        EXPECT_EQ(read_line(p.b, buf, sizeof buf, 5, now_ms() - 1), -1);
        EXPECT_EQ(read_line(p.b, buf, sizeof buf, 5, 0), 4);
        EXPECT_STREQ(buf, "late");
    }
}

// On a record, a passed deadline gives the record's timeout message; other
// failures leave the reason to the caller.
TEST(ReadLine, RecordDeadlineGivesTheTimeoutMessage) {
    char buf[64];
    {
        tcp_pair p;
        usbip_conn c = conn_over(p.b);
        copy_text(c.target, sizeof c.target, "relay.example:3241");
        usbip_conn_set_phase(&c, "relay pairing");
        c.deadline_ms = now_ms() + 300;
        usbip_set_last_error("before");
        EXPECT_EQ(conn_read_line(&c, buf, sizeof buf, 5), -1);
        EXPECT_EQ(c.timed_out, 1);
        EXPECT_EQ(std::string(usbip_last_error()).rfind("Timed out after ", 0), 0u)
            << usbip_last_error();
        EXPECT_NE(std::string(usbip_last_error()).find("relay.example:3241"), std::string::npos);
    }
    {
        tcp_pair p;
        usbip_conn c = conn_over(p.b);
        c.deadline_ms = now_ms() + 2000;
        write_str(p.a, "OK\r\n");
        EXPECT_EQ(conn_read_line(&c, buf, sizeof buf, 5), 2);
        EXPECT_STREQ(buf, "OK");
        shutdown(p.a, SHUT_WR);
        usbip_set_last_error("kept");
        EXPECT_EQ(conn_read_line(&c, buf, sizeof buf, 5), -1) << "end of stream";
        EXPECT_EQ(c.timed_out, 0);
        EXPECT_STREQ(usbip_last_error(), "kept");
    }
}

TEST(Relay, RegisterLinesGetDistinctCodes) {
    const std::array<std::string, 6> lines{
        "REGISTER \n",      "REGISTER\n",
        "REGISTERED\n",     "REGISTER some-name\r\n",
        "REGISTER a b c\n", "REGISTER " + std::string(300, 'n') + "\n"};
    relay_on relay;
    std::vector<registration> regs;
    std::set<std::string> codes;
    for (const std::string &line : lines) {
        registration r = register_server(relay.port, line);
        ASSERT_EQ(r.code.size(), 6u) << line;
        for (char ch : r.code) EXPECT_NE(kAlphabet.find(ch), std::string::npos) << line << r.code;
        codes.insert(r.code);
        regs.push_back(std::move(r));
    }
    EXPECT_EQ(codes.size(), lines.size());
    std::string expected = "[";
    // Appended piece by piece: g++ 12 -O3 misreads "literal" + std::string as
    // an overlapping copy (-Wrestrict).
    for (size_t i = 0; i < regs.size(); i++) {
        if (i) expected += ',';
        expected += "{\"code\":\"";
        expected += regs[i].code;
        expected += "\",\"active\":1,\"clients\":0}";
    }
    EXPECT_EQ(std::string(usbip_relay_list_codes()), expected + "]");
}

TEST(Relay, HeartbeatsAnsweredOtherLinesIgnored) {
    struct hb_case {
        const char *line;
        bool answered;
    };
    const std::array<hb_case, 9> cases{{
        {"HEARTBEAT\n", true},
        {"HEARTBEAT\r\n", true},
        {"HEARTBEAT and more\n", true},
        {"HEARTBEATS\n", true},
        {"heartbeat\n", false},
        {"HEARTBEA\n", false},
        {" HEARTBEAT\n", false},
        {"DISPATCH TK1_1\n", false},
        {"REGISTER \n", false},
    }};
    relay_on relay;
    registration r = register_server(relay.port);
    ASSERT_FALSE(r.code.empty());
    const std::string listed = usbip_relay_list_codes();
    for (const hb_case &c : cases) {
        ASSERT_TRUE(write_str(r.control.fd, c.line)) << c.line;
        if (c.answered) {
            EXPECT_EQ(read_line_raw(r.control.fd, 2000), "OK\n") << c.line;
        } else {
            EXPECT_TRUE(quiet(r.control.fd, 200)) << c.line;
        }
    }
    EXPECT_EQ(std::string(usbip_relay_list_codes()), listed) << "a heartbeat changes nothing";
}

TEST(Relay, RegistrationEnds) {
    struct end_case {
        const char *name;
        const char *line;  // null: the server closes instead
        bool reset;
    };
    const std::array<end_case, 4> cases{{
        {"empty line", "\n", false},
        {"CR LF only", "\r\n", false},
        {"end of stream", nullptr, false},
        {"reset", nullptr, true},
    }};
    const baseline start;
    {
        relay_on relay;
        registration kept = register_server(relay.port);
        for (const end_case &c : cases) {
            registration r = register_server(relay.port);
            ASSERT_FALSE(r.code.empty()) << c.name;
            if (c.line) {
                write_str(r.control.fd, c.line);
                EXPECT_TRUE(wait_closed(r.control.fd, 2000)) << c.name;
            } else if (c.reset) {
                reset_close(std::exchange(r.control.fd, -1));
            } else {
                r.control.reset();
            }
            const std::string gone = "\"" + r.code + "\"";
            EXPECT_TRUE(eventually([&] {
                return std::string(usbip_relay_list_codes()).find(gone) == std::string::npos;
            })) << c.name;
            sock client = dial(relay.port, "CONNECT " + r.code + "\n");
            EXPECT_EQ(text(read_until_close(client.fd)), "ERROR Code not found\n") << c.name;
        }
        EXPECT_EQ(nlohmann::json::parse(usbip_relay_list_codes()).size(), 1u);
        EXPECT_TRUE(quiet(kept.control.fd, 100));
    }
    expect_nothing_left(start);
}

// The codes of the active registrations, as listed.
std::set<std::string> listed_codes() {
    std::set<std::string> codes;
    for (const auto &item : nlohmann::json::parse(usbip_relay_list_codes()))
        codes.insert(item["code"].get<std::string>());
    return codes;
}

TEST(Relay, SixtyFourRegistrationsActiveAtOnce) {
    const baseline start;
    relay_limit_scope capacity("max_registrations", 64);
    relay_on relay;
    std::vector<registration> regs;
    std::set<std::string> codes;
    // From eight addresses: one holds at most 16 registrations.
    auto add = [&](const char *what) {
        regs.push_back(register_from(relay.port, loopback_source(regs.size() % 8)));
        EXPECT_EQ(regs.back().code.size(), 6u) << what << " " << regs.size();
        codes.insert(regs.back().code);
    };
    for (int i = 0; i < 64; i++) add("registration");
    EXPECT_EQ(codes.size(), 64u) << "a code is redrawn while another active row holds it";
    EXPECT_EQ(listed_codes(), codes);
    sock refused = dial(relay.port, "REGISTER \n");
    EXPECT_EQ(text(read_until_close(refused.fd)), "ERROR Relay capacity reached\n");

    // Ten end: their rows take ten new registrations, and the eleventh is
    // refused again.
    for (int i = 0; i < 10; i++) {
        codes.erase(regs[i].code);
        regs[i].control.reset();
    }
    EXPECT_TRUE(eventually([&] { return listed_codes() == codes; }));
    for (int i = 0; i < 10; i++) add("reusing registration");
    EXPECT_EQ(codes.size(), 64u) << "new codes differ from every active one";
    EXPECT_EQ(listed_codes(), codes);
    refused = dial(relay.port, "REGISTER \n");
    EXPECT_EQ(text(read_until_close(refused.fd)), "ERROR Relay capacity reached\n");

    // A stop reaches every active row, reused ones included, and frees them
    // all: a new start takes 64 registrations at once, while the handlers of
    // the old ones may still be ending. Ending, they leave the new rows alone.
    usbip_relay_stop();
    EXPECT_STREQ(usbip_relay_list_codes(), "[]");
    ASSERT_EQ(usbip_relay_start(relay.port), 0) << usbip_last_error();
    std::vector<registration> again;
    std::set<std::string> again_codes;
    for (int i = 0; i < 64; i++) {
        again.push_back(register_from(relay.port, loopback_source(i % 8)));
        ASSERT_EQ(again.back().code.size(), 6u) << "after the new start, registration " << i;
        again_codes.insert(again.back().code);
    }
    for (registration &r : regs)
        if (r.control.fd >= 0) {
            EXPECT_TRUE(wait_closed(r.control.fd, 2000));
        }
    // Every old handler has closed its socket, so each has passed its end.
    EXPECT_TRUE(eventually([&] { return relay_connection_count() <= start.relay_sockets + 64; }))
        << relay_connection_count();
    EXPECT_EQ(listed_codes(), again_codes);
    bridged b = pair_up(relay.port, again.back());
    write_str(b.server.fd, "last row");
    EXPECT_EQ(text(read_exact(b.client.fd, 8)), "last row");
}

// Rows of ended registrations are handed out again, so a run serves any
// number of registrations one after another.
TEST(Relay, EndedRegistrationsGiveTheirRowsBack) {
    relay_on relay;
    std::string ended_code;
    for (int i = 0; i < 65; i++) {
        registration r = register_server(relay.port);
        ASSERT_EQ(r.code.size(), 6u) << "registration " << i;
        if (i == 0) {
            bridged b = pair_up(relay.port, r);  // counts one client on the row
            ASSERT_GE(b.server.fd, 0);
        }
        ASSERT_EQ(listed_codes(), std::set<std::string>{r.code}) << "registration " << i;
        r.control.reset();
        ASSERT_TRUE(eventually([] { return std::string(usbip_relay_list_codes()) == "[]"; }))
            << "registration " << i << " did not end";
        ended_code = r.code;
    }
    registration last = register_server(relay.port);
    ASSERT_EQ(last.code.size(), 6u) << "the 66th registration";
    EXPECT_EQ(std::string(usbip_relay_list_codes()),
              "[{\"code\":\"" + last.code + "\",\"active\":1,\"clients\":0}]")
        << "a reused row starts with no clients";
    if (ended_code != last.code) {
        sock stale = dial(relay.port, "CONNECT " + ended_code + "\n");
        EXPECT_EQ(text(read_until_close(stale.fd)), "ERROR Code not found\n");
    }
    bridged b = pair_up(relay.port, last);
    write_str(b.client.fd, "reused");
    EXPECT_EQ(text(read_exact(b.server.fd, 6)), "reused");
}

TEST(Relay, FirstLinesClosedWithoutReply) {
    struct first_case {
        const char *name;
        std::string sent;
        bool close_after;
    };
    const std::array<first_case, 10> cases{{
        {"CONNECT alone", "CONNECT\n", false},
        {"CONNECT alone with CR LF", "CONNECT\r\n", false},
        {"ATTACH alone", "ATTACH\n", false},
        {"lower case", "connect ABCDEF\n", false},
        {"leading blank", " REGISTER\n", false},
        {"unknown keyword", "HELLO\n", false},
        {"empty line", "\n", false},
        {"nothing, then end of stream", "", true},
        {"half a line, then end of stream", "CONNECT ABC", true},
        // Delivers no complete line: the first-line wait (5 s per byte) ends it.
        {"silent", "", false},
    }};
    relay_on relay;
    std::vector<sock> peers;
    for (const first_case &c : cases) {
        peers.push_back(dial(relay.port, c.sent));
        if (c.close_after) shutdown(peers.back().fd, SHUT_WR);
    }
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(text(read_until_close(peers[i].fd, 8000)), "") << cases[i].name;
}

TEST(Relay, ConnectWithoutMatchingCode) {
    relay_on relay;
    registration r = register_server(relay.port);
    ASSERT_FALSE(r.code.empty());
    std::string lower = r.code;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const std::array<std::pair<const char *, std::string>, 6> cases{{
        {"no code", "CONNECT \n"},
        {"lower case", "CONNECT " + lower + "\n"},
        {"one character more", "CONNECT " + r.code + "2\n"},
        {"over 15 characters", "CONNECT " + r.code + std::string(20, 'A') + "\n"},
        {"prefix only", "CONNECT " + r.code.substr(0, 5) + "\n"},
        {"over 511 bytes", "CONNECT " + r.code + std::string(600, 'A') + "\n"},
    }};
    for (const auto &[name, line] : cases) {
        sock client = dial(relay.port, line);
        EXPECT_EQ(text(read_until_close(client.fd)), "ERROR Code not found\n") << name;
    }
    EXPECT_TRUE(quiet(r.control.fd, 100)) << "no dispatch for any of them";
    EXPECT_EQ(std::string(usbip_relay_list_codes()),
              "[{\"code\":\"" + r.code + "\",\"active\":1,\"clients\":0}]");
}

TEST(Relay, PairingBridgesBytesInOrder) {
    const baseline start;
    {
        relay_on relay;
        registration r = register_server(relay.port);
        ASSERT_FALSE(r.code.empty());
        // Blanks before the code and words after it are skipped; bytes the
        // client sends behind its line wait in the socket for the bridge.
        sock client = dial(relay.port, "CONNECT   " + r.code + " extra\r\nEARLY");
        std::string ticket = ticket_of(read_line_raw(r.control.fd));
        EXPECT_TRUE(std::regex_match(ticket, std::regex("TK[0-9]+_[0-9]{18}"))) << ticket;
        EXPECT_LE(ticket.size(), 31u);
        EXPECT_TRUE(quiet(client.fd, 100)) << "no reply before the server attaches";

        // The server's first bytes travel in the same write as its ATTACH line.
        sock server = dial(relay.port, "ATTACH " + ticket + "\nSERVER-FIRST");
        EXPECT_EQ(read_line_raw(client.fd), "OK\n");
        EXPECT_EQ(text(read_exact(client.fd, 12)), "SERVER-FIRST");
        EXPECT_EQ(text(read_exact(server.fd, 5)), "EARLY");
        write_str(client.fd, "CLIENT-REPLY");
        EXPECT_EQ(text(read_exact(server.fd, 12)), "CLIENT-REPLY");
        EXPECT_TRUE(quiet(server.fd, 50)) << "the relay sends nothing on a matched ATTACH";
        EXPECT_EQ(std::string(usbip_relay_list_codes()),
                  "[{\"code\":\"" + r.code + "\",\"active\":1,\"clients\":1}]");

        const std::array<std::pair<const char *, std::string>, 3> refused{{
            {"ticket already attached", "ATTACH " + ticket + "\n"},
            {"never issued", "ATTACH TK1000_000000000000000000\n"},
            {"no ticket", "ATTACH \n"},
        }};
        for (const auto &[name, line] : refused) {
            sock again = dial(relay.port, line);
            EXPECT_EQ(text(read_until_close(again.fd)), "ERROR Invalid ticket\n") << name;
        }
        write_str(server.fd, "still bridged");
        EXPECT_EQ(text(read_exact(client.fd, 13)), "still bridged");
    }
    expect_nothing_left(start);
}

TEST(Relay, EitherSideEndingEndsTheBridge) {
    struct end_case {
        const char *name;
        bool client_ends;
        bool reset;
    };
    const std::array<end_case, 4> cases{{
        {"client closes", true, false},
        {"client resets", true, true},
        {"server closes", false, false},
        {"server resets", false, true},
    }};
    const baseline start;
    {
        relay_on relay;
        registration r = register_server(relay.port);
        for (const end_case &c : cases) {
            bridged b = pair_up(relay.port, r);
            sock &ending = c.client_ends ? b.client : b.server;
            sock &other = c.client_ends ? b.server : b.client;
            if (c.reset)
                reset_close(std::exchange(ending.fd, -1));
            else
                ending.reset();
            EXPECT_TRUE(wait_closed(other.fd, 3000)) << c.name;
        }
        EXPECT_TRUE(quiet(r.control.fd, 50)) << "the registration goes on";
    }
    expect_nothing_left(start);
}

TEST(Relay, TwoClientsOnOneCode) {
    relay_on relay;
    registration r = register_server(relay.port);
    sock c1 = dial(relay.port, "CONNECT " + r.code + "\n");
    std::string t1 = ticket_of(read_line_raw(r.control.fd));
    sock c2 = dial(relay.port, "CONNECT " + r.code + "\n");
    std::string t2 = ticket_of(read_line_raw(r.control.fd));
    ASSERT_FALSE(t1.empty());
    ASSERT_FALSE(t2.empty());
    EXPECT_NE(t1, t2);
    // The counter part grows by one per ticket.
    EXPECT_EQ(std::stol(t2.substr(2)), std::stol(t1.substr(2)) + 1) << t1 << " " << t2;

    // Attached in the opposite order: each ticket still finds its own client.
    sock s2 = dial(relay.port, "ATTACH " + t2 + "\nto-two");
    sock s1 = dial(relay.port, "ATTACH " + t1 + "\nto-one");
    EXPECT_EQ(read_line_raw(c1.fd), "OK\n");
    EXPECT_EQ(read_line_raw(c2.fd), "OK\n");
    EXPECT_EQ(text(read_exact(c1.fd, 6)), "to-one");
    EXPECT_EQ(text(read_exact(c2.fd, 6)), "to-two");
    write_str(c1.fd, "from-one");
    write_str(c2.fd, "from-two");
    EXPECT_EQ(text(read_exact(s1.fd, 8)), "from-one");
    EXPECT_EQ(text(read_exact(s2.fd, 8)), "from-two");
    auto list = nlohmann::json::parse(usbip_relay_list_codes());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["code"], r.code);
    EXPECT_EQ(list[0]["active"], 1);
    EXPECT_EQ(list[0]["clients"], 2);
}

TEST(Relay, CodeListCountsClients) {
    relay_on relay;
    std::array<registration, 3> regs{register_server(relay.port), register_server(relay.port),
                                     register_server(relay.port)};
    std::vector<bridged> bridges;
    for (int i : {0, 0, 2, 0}) bridges.push_back(pair_up(relay.port, regs[i]));
    regs[1].control.reset();
    EXPECT_TRUE(
        eventually([] { return nlohmann::json::parse(usbip_relay_list_codes()).size() == 2u; }));
    EXPECT_EQ(std::string(usbip_relay_list_codes()),
              "[{\"code\":\"" + regs[0].code + "\",\"active\":1,\"clients\":3},{\"code\":\"" +
                  regs[2].code + "\",\"active\":1,\"clients\":1}]");
}

// Waiting pairings give their place back once their pairing is over, so one
// run serves any number of pairings; 4 wait at once per code, and one more
// waits in the code's queue until a place is free.
TEST(Relay, PendingRowsReusedAndBounded) {
    const baseline start;
    {
        relay_on relay;
        registration r = register_server(relay.port);
        for (int i = 0; i < 100; i++) {
            bridged b = pair_up(relay.port, r);
            ASSERT_GE(b.server.fd, 0) << "pairing " << i;
            write_str(b.server.fd, "x");
            ASSERT_EQ(text(read_exact(b.client.fd, 1)), "x") << "pairing " << i;
        }

        std::vector<sock> clients;
        std::vector<std::string> tickets;
        for (int i = 0; i < 4; i++) {
            clients.push_back(dial(relay.port, "CONNECT " + r.code + "\n"));
            tickets.push_back(ticket_of(read_line_raw(r.control.fd)));
            ASSERT_FALSE(tickets.back().empty()) << "waiting pairing " << i;
        }
        clients.push_back(dial(relay.port, "CONNECT " + r.code + "\n"));
        EXPECT_TRUE(quiet(r.control.fd, 100)) << "no dispatch for a queued pairing";
        EXPECT_TRUE(quiet(clients.back().fd, 100)) << "nor an answer";

        std::vector<sock> servers;
        servers.push_back(dial(relay.port, "ATTACH " + tickets[0] + "\n"));
        EXPECT_EQ(read_line_raw(clients[0].fd), "OK\n");
        tickets.push_back(ticket_of(read_line_raw(r.control.fd)));
        EXPECT_FALSE(tickets.back().empty()) << "a finished pairing's place goes to the queued one";
        for (size_t i = 1; i < tickets.size(); i++) {
            servers.push_back(dial(relay.port, "ATTACH " + tickets[i] + "\n"));
            EXPECT_EQ(read_line_raw(clients[i].fd), "OK\n") << "pairing " << i;
        }
        EXPECT_EQ(nlohmann::json::parse(usbip_relay_list_codes())[0]["clients"], 105);
    }
    expect_nothing_left(start);
}

TEST(Relay, FirstLineLongerThan511Bytes) {
    relay_on relay;
    // 511 bytes are the first line; the rest is the next line on the connection.
    std::string first = "REGISTER" + std::string(511 - 8, 'x');
    registration r = register_server(relay.port, first + "HEARTBEAT\n");
    ASSERT_FALSE(r.code.empty());
    EXPECT_EQ(read_line_raw(r.control.fd, 2000), "OK\n");

    // One byte shorter: the cut falls inside the heartbeat word, which is lost.
    registration r2 = register_server(relay.port, first.substr(0, 510) + "HEARTBEAT\n");
    ASSERT_FALSE(r2.code.empty());
    EXPECT_TRUE(quiet(r2.control.fd, 300));
    write_str(r2.control.fd, "HEARTBEAT\n");
    EXPECT_EQ(read_line_raw(r2.control.fd, 2000), "OK\n");
}

TEST(Relay, LargeTransferBothWays) {
    constexpr uint64_t kBytes = 48ull << 20;
    relay_on relay;
    registration r = register_server(relay.port);
    bridged b = pair_up(relay.port, r);
    ASSERT_GE(b.server.fd, 0);

    auto writer = [](int fd, uint8_t seed) {
        std::vector<uint8_t> chunk(100000);  // not a multiple of the relay's chunk
        for (uint64_t off = 0; off < kBytes;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), kBytes - off));
            for (size_t i = 0; i < n; i++) chunk[i] = pattern(off + i, seed);
            if (!write_all(fd, chunk.data(), n)) return;
            off += n;
        }
    };
    // Returns the number of bytes that arrived in order before the first fault.
    auto reader = [](int fd, uint8_t seed, uint64_t *good) {
        std::vector<uint8_t> buf(65536);
        const int64_t end = now_ms() + 120000;
        *good = 0;
        while (*good < kBytes && now_ms() < end) {
            if (wait_fd(fd, POLLIN, 1000) <= 0) continue;
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; i++)
                if (buf[i] != pattern(*good + i, seed)) {
                    *good += i;
                    return;
                }
            *good += static_cast<uint64_t>(n);
        }
    };
    uint64_t to_server = 0, to_client = 0;
    std::thread w1(writer, b.client.fd, 0x11), w2(writer, b.server.fd, 0x77);
    std::thread r1(reader, b.server.fd, 0x11, &to_server),
        r2(reader, b.client.fd, 0x77, &to_client);
    w1.join();
    w2.join();
    r1.join();
    r2.join();
    EXPECT_EQ(to_server, kBytes);
    EXPECT_EQ(to_client, kBytes);
    EXPECT_TRUE(quiet(b.client.fd, 50)) << "nothing beyond what was sent";
}

TEST(Relay, StopEndsControlConnectionsAndBridgesWithinASecond) {
    const baseline start;
    {
        relay_on relay;
        std::array<registration, 3> regs{register_server(relay.port), register_server(relay.port),
                                         register_server(relay.port)};
        bridged idle = pair_up(relay.port, regs[0]);
        bridged stuck = pair_up(relay.port, regs[1]);
        // The stuck server never reads: the bridge waits for room to write.
        std::thread flood(write_until_refused, stuck.client.fd);
        EXPECT_TRUE(eventually([&] { return !writable_now(stuck.client.fd); }))
            << "the flood fills every buffer";

        const int64_t t0 = now_ms();
        usbip_relay_stop();
        EXPECT_LT(now_ms() - t0, 500) << "stop waits only for the listener";
        for (registration &r : regs) EXPECT_TRUE(wait_closed(r.control.fd, 1500));
        EXPECT_TRUE(wait_closed(idle.client.fd, 2000));
        EXPECT_TRUE(wait_closed(idle.server.fd, 2000));
        EXPECT_TRUE(wait_closed(stuck.server.fd, 2000));
        EXPECT_LT(now_ms() - t0, 2500);
        flood.join();
        EXPECT_STREQ(usbip_relay_list_codes(), "[]");
    }
    expect_nothing_left(start);
}

// A server whose control connection no longer drains: the DISPATCH is sent
// without waiting, so the relay lock is never stuck behind it.
TEST(Relay, FullControlConnectionDoesNotStallRelay) {
    relay_on relay;
    registration stalled = register_server(relay.port);
    ASSERT_FALSE(stalled.code.empty());
    // Find the relay's end of the control connection in this process and
    // fill its send buffer, as a server that stopped reading would.
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    getsockname(stalled.control.fd, reinterpret_cast<sockaddr *>(&mine), &len);
    int relay_end = -1;
    for (int fd = 0; fd < 4096 && relay_end < 0; fd++) {
        sockaddr_in a{};
        len = sizeof a;
        if (fd == stalled.control.fd ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            continue;
        if (a.sin_family == AF_INET && a.sin_port == mine.sin_port &&
            a.sin_addr.s_addr == mine.sin_addr.s_addr)
            relay_end = fd;
    }
    ASSERT_GE(relay_end, 0);
    std::vector<char> junk(65536, 'j');
    int rounds = 0;
    while (rounds++ < 2000 &&
           send(relay_end, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(send(relay_end, "j", 1, MSG_DONTWAIT | MSG_NOSIGNAL), -1) << "buffer full";

    sock waiting = dial(relay.port, "CONNECT " + stalled.code + "\n");
    EXPECT_TRUE(eventually([&] {
        return std::string(usbip_relay_list_codes()).find("\"clients\":1") != std::string::npos;
    })) << "the dispatch was attempted";
    const int64_t t0 = now_ms();
    registration other = register_server(relay.port);
    ASSERT_FALSE(other.code.empty());
    bridged b = pair_up(relay.port, other);
    write_str(b.server.fd, "through");
    EXPECT_EQ(text(read_exact(b.client.fd, 7)), "through");
    EXPECT_LT(now_ms() - t0, 2000) << "other pairings go on meanwhile";
    EXPECT_TRUE(quiet(waiting.fd, 50));
}

// Slow (about 8 s): the attach wait's full bound.
TEST(Relay, ServerThatNeverAttaches) {
    const baseline start;
    {
        relay_on relay;
        registration r = register_server(relay.port);
        sock client = dial(relay.port, "CONNECT " + r.code + "\n");
        std::string ticket = ticket_of(read_line_raw(r.control.fd));
        const int64_t t0 = now_ms();
        ASSERT_FALSE(ticket.empty());
        EXPECT_NE(std::string(usbip_relay_list_codes()).find("\"clients\":1"), std::string::npos);

        // A stop and a new start meanwhile: the waiting pairing keeps its row
        // and the new run pairs undisturbed beside it.
        usbip_relay_stop();
        EXPECT_TRUE(wait_closed(r.control.fd, 2000));
        relay_on second;
        registration r2 = register_server(second.port);
        bridged b = pair_up(second.port, r2);
        write_str(b.client.fd, "new run");
        EXPECT_EQ(text(read_exact(b.server.fd, 7)), "new run");

        EXPECT_EQ(text(read_until_close(client.fd, 12000)), "ERROR Server failed to attach\n");
        const int64_t waited = now_ms() - t0;
        EXPECT_GE(waited, 7500);
        EXPECT_LT(waited, 10000);

        // Its wait is over: the ticket no longer pairs and is refused.
        sock late = dial(second.port, "ATTACH " + ticket + "\n");
        EXPECT_EQ(text(read_until_close(late.fd)), "ERROR Invalid ticket\n");
        write_str(b.server.fd, "unaffected");
        EXPECT_EQ(text(read_exact(b.client.fd, 10)), "unaffected");
    }
    expect_nothing_left(start);
}

// Slow (about 46 s): the registration loop's 45-second wait.
TEST(Relay, SilentRegistrationExpiresAfter45Seconds) {
    relay_on relay;
    registration silent = register_server(relay.port);
    const int64_t t0 = now_ms();
    registration beating = register_server(relay.port);
    ASSERT_FALSE(silent.code.empty());
    ASSERT_FALSE(beating.code.empty());

    EXPECT_TRUE(quiet(silent.control.fd, 25000));
    write_str(beating.control.fd, "HEARTBEAT\n");
    EXPECT_EQ(read_line_raw(beating.control.fd, 2000), "OK\n");

    EXPECT_TRUE(wait_closed(silent.control.fd, 25000));
    const int64_t waited = now_ms() - t0;
    EXPECT_GE(waited, 44000);
    EXPECT_LT(waited, 48000);
    auto list = nlohmann::json::parse(usbip_relay_list_codes());
    ASSERT_EQ(list.size(), 1u) << "the heartbeat bought 45 more seconds";
    EXPECT_EQ(list[0]["code"], beating.code);
    EXPECT_TRUE(quiet(beating.control.fd, 50));
}

// 1,024 connections fill a relay that holds 1,024 (16,384 by default); one
// more makes room by ending the connection that has waited longest for its
// first line, and is served at once. The relay's sockets here are numbered
// above 1023.
TEST(Relay, ConnectionLimit) {
    // The first lines may take their time here; 32 connections per address
    // stay within the 64 one address may hold.
    relay_limit_scope long_lines("first_line_ms", 120000);
    relay_limit_scope cap("max_connections", 1024);
    relay_on relay;
    std::vector<sock> idle;
    int64_t last_touch = now_ms();
    // Half a line every second, as a slow peer would send it.
    auto touch = [&] {
        if (now_ms() - last_touch < 1000) return;
        for (sock &s : idle) write_str(s.fd, "R");
        last_touch = now_ms();
    };
    for (int i = 0; i < 1024; i++) {
        idle.push_back(dial(relay.port, "R", flood_source(i).c_str()));
        ASSERT_GE(idle.back().fd, 0) << "connection " << i;
        // Paced to the listener, so its backlog of 32 never overflows into
        // one-second SYN retries.
        if (i % 16 == 15) {
            EXPECT_TRUE(eventually([&] {
                touch();
                return relay_connection_count() > i - 16;
            }));
        }
        touch();
    }
    EXPECT_TRUE(eventually(
        [&] {
            touch();
            return relay_connection_count() == 1024;
        },
        20000))
        << relay_connection_count();

    registration r = register_server(relay.port, "REGISTER \n", 2000);
    EXPECT_EQ(r.code.size(), 6u) << "served at once";
    EXPECT_TRUE(wait_closed(idle.front().fd, 2000)) << "the oldest made room";
    write_str(r.control.fd, "HEARTBEAT\n");
    EXPECT_EQ(read_line_raw(r.control.fd, 2000), "OK\n");
    EXPECT_EQ(relay_connection_count(), 1024) << "1,023 waiting and the registration";
    EXPECT_FALSE(wait_closed(idle[1].fd, 200)) << "the others wait on";
    idle.clear();
    EXPECT_TRUE(eventually([] { return relay_connection_count() == 1; }, 10000));
}

TEST(Relay, CleanupStopsRelay) {
    ASSERT_EQ(usbip_init(), 0);
    relay_on relay;
    registration r = register_server(relay.port);
    ASSERT_FALSE(r.code.empty());
    usbip_cleanup();
    EXPECT_TRUE(wait_closed(r.control.fd, 2000));
    EXPECT_EQ(connect_loopback(relay.port), -1);
    EXPECT_STREQ(usbip_relay_list_codes(), "[]");
}
