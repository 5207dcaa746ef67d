// Relay registration and listing by pairing code: the sharing server against
// a fake relay that checks its bytes, and the whole road through the real
// relay, in one process.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "messages.h"
#include "relay_peer.h"
#include "server_env.h"
#include "server_internal.h"
#include "sockets.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

using std::chrono::steady_clock;

// Ends every registration and service the test left behind.
struct clean_state {
    ~clean_state() {
        usbip_server_stop();
        // A registration made while the server was stopped outlives a stop.
        server_end_relay_registration();
        usbip_relay_stop();
        usbip_client_set_timeout(10000);
        server_set_relay_timings({});
    }
};

// Relay behaviours that never finish a line, for the deadline tests. Each
// tells whether the peer closed the connection while it went on.
struct unfinished_answer {
    const char *name;
    std::function<bool(int)> behave;
};
const std::array<unfinished_answer, 2> kUnfinishedAnswers{{
    {"silent", [](int fd) { return wait_closed(fd, 5000); }},
    // A byte every 300 ms, well within every per-byte wait.
    {"trickling",
     [](int fd) {
         for (int i = 0; i < 20; i++) {
             if (wait_closed(fd, 300)) return true;
             if (!write_str(fd, "E")) return true;
         }
         return false;
     }},
}};

std::string timeout_text(int seconds, int port) {
    return "Timed out after " + std::to_string(seconds) +
           "s connecting to 127.0.0.1:" + std::to_string(port) +
           " (server accepted the connection but sent no response - check the port and that "
           "the server is running)";
}

}  // namespace

TEST(Registration, InvalidArguments) {
    usbip_set_last_error("x");
    EXPECT_EQ(usbip_server_register_relay(nullptr, 3241, nullptr), nullptr);
    EXPECT_STREQ(usbip_last_error(), "Invalid relay host or port");
    EXPECT_EQ(usbip_server_register_relay("127.0.0.1", 0, nullptr), nullptr);
    EXPECT_EQ(usbip_server_register_relay("127.0.0.1", -4, nullptr), nullptr);
    EXPECT_STREQ(usbip_last_error(), "Invalid relay host or port");
}

TEST(Registration, UnreachableRelay) {
    int port = free_port();
    EXPECT_EQ(usbip_server_register_relay("127.0.0.1", port, nullptr), nullptr);
    EXPECT_EQ(std::string(usbip_last_error()),
              "Failed to connect to relay server at 127.0.0.1:" + std::to_string(port));
}

TEST(Registration, RegisterLineAndCodeReplies) {
    clean_state clean;
    server_env env;
    ASSERT_GT(start_server(nullptr, 0), 0) << usbip_last_error();
    struct {
        const char *reply;
        const char *code;   // null: the registration fails
        const char *error;  // message on failure
    } cases[] = {
        {"CODE ABC234\n", "ABC234", nullptr},
        {"CODE   XY7\r\n", "XY7", nullptr},
        {"CODE ABCDEFGHJKLMNPQRSTU more\n", "ABCDEFGHJKLMNPQ", nullptr},
        {"CODEX\n", nullptr, "Relay returned invalid registration response: CODEX"},
        {"CODE\n", nullptr, "Relay returned invalid registration response: CODE"},
        {"ERROR Relay capacity reached\n", nullptr,
         "Relay returned invalid registration response: ERROR Relay capacity reached"},
        {"\n", nullptr, "Failed to read CODE response from relay"},
        {"CODE AB", nullptr, "Failed to read CODE response from relay"},  // then closed
    };
    for (auto &c : cases) {
        fake_relay relay(c.reply);
        const char *code = usbip_server_register_relay("127.0.0.1", relay.listener.port, "pw");
        relay.join();
        EXPECT_EQ(relay.first_line, "REGISTER \n") << c.reply;
        if (c.code) {
            ASSERT_NE(code, nullptr) << c.reply << ": " << usbip_last_error();
            EXPECT_STREQ(code, c.code) << c.reply;
        } else {
            EXPECT_EQ(code, nullptr) << c.reply;
            EXPECT_STREQ(usbip_last_error(), c.error) << c.reply;
            // A failed registration closes its connection to the relay.
            EXPECT_TRUE(wait_closed(relay.control, 2000)) << c.reply;
        }
    }
}

TEST(Registration, SilentRelayFailsAfterFiveSeconds) {
    fake_relay relay("", false);
    auto t0 = steady_clock::now();
    EXPECT_EQ(usbip_server_register_relay("127.0.0.1", relay.listener.port, nullptr), nullptr);
    int64_t took = elapsed_ms(t0);
    EXPECT_STREQ(usbip_last_error(), "Failed to read CODE response from relay");
    EXPECT_GE(took, 4900);
    EXPECT_LT(took, 8000);
}

// The exchange runs under the client timeout: a relay that never finishes
// its reply holds the call, and the registration lock, no longer than that.
TEST(Registration, ClientTimeoutBoundsTheCodeReply) {
    clean_state clean;
    usbip_client_set_timeout(1000);
    for (const unfinished_answer &a : kUnfinishedAnswers) {
        bool closed = false;
        fake_relay relay([&](int fd) { closed = a.behave(fd); });
        auto t0 = steady_clock::now();
        EXPECT_EQ(usbip_server_register_relay("127.0.0.1", relay.listener.port, nullptr), nullptr)
            << a.name;
        const int64_t took = elapsed_ms(t0);
        EXPECT_STREQ(usbip_last_error(), "Failed to read CODE response from relay") << a.name;
        EXPECT_GE(took, 950) << a.name;
        EXPECT_LT(took, 2500) << a.name;
        relay.join();
        EXPECT_TRUE(closed) << a.name << ": the registration closes its connection";
    }
    // The lock is free again: the next registration goes through at once.
    fake_relay answering("CODE NEXT22\n");
    auto t0 = steady_clock::now();
    const char *code = usbip_server_register_relay("127.0.0.1", answering.listener.port, nullptr);
    ASSERT_NE(code, nullptr) << usbip_last_error();
    EXPECT_STREQ(code, "NEXT22");
    EXPECT_LT(elapsed_ms(t0), 1000);
}

TEST(Registration, DispatchIsAnsweredWithAttachAndTheHandshakeAtOnce) {
    clean_state clean;
    server_env env;
    ASSERT_GT(start_server("secret", 0), 0) << usbip_last_error();
    fake_relay relay("CODE QWE234\n");
    ASSERT_NE(usbip_server_register_relay("127.0.0.1", relay.listener.port, nullptr), nullptr)
        << usbip_last_error();
    relay.join();

    // Heartbeat answers and unknown lines are ignored; the first word after
    // DISPATCH is the ticket.
    ASSERT_TRUE(write_str(relay.control, "OK\nNONSENSE\nDISPATCH TK1000_42 extra\n"));
    int attach = relay.listener.accept_one(5000);
    ASSERT_GE(attach, 0);
    EXPECT_EQ(read_line_raw(attach, 5000), "ATTACH TK1000_42\n");
    // The server's half of the handshake follows the line without waiting.
    auto opening = read_exact(attach, 36, 2000);
    ASSERT_EQ(opening.size(), 36u);
    EXPECT_EQ(get_be32(opening.data()), 1u);  // a password is required
    close(attach);

    // A long ticket is cut to 63 characters.
    std::string ticket(80, 'T');
    ASSERT_TRUE(write_str(relay.control, "DISPATCH " + ticket + "\n"));
    attach = relay.listener.accept_one(5000);
    ASSERT_GE(attach, 0);
    EXPECT_EQ(read_line_raw(attach, 5000), "ATTACH " + ticket.substr(0, 63) + "\n");
    close(attach);
}

TEST(Registration, ASilentDispatchedPeerHoldsUpNoLaterDispatch) {
    clean_state clean;
    server_env env;
    ASSERT_GT(start_server(nullptr, 0), 0) << usbip_last_error();
    fake_relay relay("CODE QWE234\n");
    ASSERT_NE(usbip_server_register_relay("127.0.0.1", relay.listener.port, nullptr), nullptr)
        << usbip_last_error();
    relay.join();

    // The first attach connection gets its opening and stays silent; the
    // second dispatch is answered meanwhile, line and opening alike.
    std::vector<sock> attached;
    for (const std::string ticket : {"TK1", "TK2"}) {
        ASSERT_TRUE(write_str(relay.control, "DISPATCH " + ticket + "\n"));
        sock attach(relay.listener.accept_one(2000));
        ASSERT_GE(attach.fd, 0) << ticket;
        EXPECT_EQ(read_line_raw(attach.fd, 2000), "ATTACH " + ticket + "\n");
        const bytes opening = read_exact(attach.fd, 36, 2000);
        ASSERT_EQ(opening.size(), 36u) << ticket;
        EXPECT_EQ(get_be32(opening.data()), 0u) << "no password";
        attached.push_back(std::move(attach));
    }
    // Each conversation then goes on where it stood, the later one first.
    const bytes zero(4, 0);
    const bytes request = wire_header(0x8005);
    for (auto it = attached.rbegin(); it != attached.rend(); ++it) {
        ASSERT_TRUE(write_all(it->fd, zero.data(), zero.size()));
        EXPECT_EQ(read_exact(it->fd, 4, 2000), zero);
        ASSERT_TRUE(write_all(it->fd, request.data(), request.size()));
        EXPECT_EQ(read_until_close(it->fd, 2000), wire_devlist(0, {}));
    }
}

TEST(Registration, ServerStopEmptiesTheCodeAndClosesTheControlConnection) {
    clean_state clean;
    server_env env;
    ASSERT_GT(start_server(nullptr, 0), 0);
    fake_relay relay("CODE STOP22\n");
    const char *code = usbip_server_register_relay("127.0.0.1", relay.listener.port, nullptr);
    relay.join();
    ASSERT_NE(code, nullptr);
    EXPECT_STREQ(code, "STOP22");
    auto t0 = steady_clock::now();
    usbip_server_stop();
    EXPECT_LT(elapsed_ms(t0), 1500);  // the worker wakes at once
    EXPECT_STREQ(code, "");
    EXPECT_TRUE(wait_closed(relay.control, 2000));
}

TEST(Registration, BeforeServerStartTheWorkerAnswersNothing) {
    clean_state clean;
    fake_relay relay("CODE EARLY2\n");
    const char *code = usbip_server_register_relay("127.0.0.1", relay.listener.port, nullptr);
    relay.join();
    ASSERT_NE(code, nullptr) << usbip_last_error();
    EXPECT_STREQ(code, "EARLY2");
    ASSERT_TRUE(write_str(relay.control, "DISPATCH TK1_1\n"));
    EXPECT_LT(relay.listener.accept_one(2500), 0);  // no attach connection
    EXPECT_FALSE(wait_closed(relay.control, 200));  // still registered
}

TEST(Registration, SecondRegistrationEndsTheFirstEvenWhenItFails) {
    clean_state clean;
    server_env env;
    ASSERT_GT(start_server(nullptr, 0), 0);
    fake_relay first("CODE FIRST2\n");
    ASSERT_NE(usbip_server_register_relay("127.0.0.1", first.listener.port, nullptr), nullptr);
    first.join();
    const refusing_port dead;
    EXPECT_EQ(usbip_server_register_relay("127.0.0.1", dead.port, nullptr), nullptr);
    EXPECT_TRUE(wait_closed(first.control, 2000));
}

// A relay that closes the control connection is met again: the worker
// registers anew on its own, and the host reads the new code from the state.
TEST(Registration, RelayClosingTheControlConnectionRegistersAgain) {
    clean_state clean;
    server_env env;
    int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0);
    usbip_server_share("1-1");
    fake_relay relay("CODE GONE22\n");
    const char *code = usbip_server_register_relay("127.0.0.1", relay.listener.port, nullptr);
    ASSERT_NE(code, nullptr) << usbip_last_error();
    relay.join();
    relay_state_view s = relay_state_now();
    EXPECT_EQ(s.state, "registered");
    EXPECT_EQ(s.code, "GONE22");
    EXPECT_EQ(s.relay, "127.0.0.1:" + std::to_string(relay.listener.port));
    EXPECT_EQ(s.attempts, 1);
    EXPECT_NEAR(static_cast<double>(s.since), static_cast<double>(time(nullptr)), 2);

    const auto t0 = steady_clock::now();
    close_fd(relay.control);
    EXPECT_TRUE(eventually([] { return relay_state_now().state == "reconnecting"; }, 2000));
    s = relay_state_now();
    EXPECT_EQ(s.code, "") << "a lost registration has no code that pairs";
    EXPECT_EQ(s.attempts, 0) << "within the first pause";
    // The server goes on serving direct clients meanwhile.
    const char *json = usbip_client_list_remote("127.0.0.1", port, nullptr, 0);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-1"});

    // After its first pause (0.8 to 1 s) it registers again at the same relay.
    sock again(relay.listener.accept_one(5000));
    ASSERT_GE(again.fd, 0);
    const int64_t paused = elapsed_ms(t0);
    EXPECT_GE(paused, 750);
    EXPECT_LT(paused, 2500);
    EXPECT_EQ(read_line_raw(again.fd, 2000), "REGISTER \n");
    ASSERT_TRUE(write_str(again.fd, "CODE BACK22\n"));
    EXPECT_TRUE(eventually([] { return relay_state_now().state == "registered"; }, 2000));
    s = relay_state_now();
    EXPECT_EQ(s.code, "BACK22");
    EXPECT_EQ(s.attempts, 1);
    EXPECT_STREQ(code, "GONE22") << "the returned text stays the host's own";
    // Dispatches come on the new control connection.
    ASSERT_TRUE(write_str(again.fd, "DISPATCH TK2_2\n"));
    sock attach(relay.listener.accept_one(5000));
    ASSERT_GE(attach.fd, 0);
    EXPECT_EQ(read_line_raw(attach.fd, 2000), "ATTACH TK2_2\n");
}

// A heartbeat whose answer never comes means a lost connection, though the
// socket is still open: answered ones keep the registration, the first
// unanswered one ends that connection after the answer wait.
TEST(Registration, UnansweredHeartbeatRegistersAgain) {
    clean_state clean;
    server_env env;
    ASSERT_GT(start_server(nullptr, 0), 0);
    server_set_relay_timings({200, 300, 100, 0});
    std::vector<int64_t> beats;  // when each heartbeat came, from the CODE line
    bool dropped = false;
    fake_relay relay([&](int fd) {
        const auto t0 = steady_clock::now();
        if (!write_str(fd, "CODE BEAT33\n")) return;
        for (int i = 0; i < 4; i++) {
            if (read_line_raw(fd, 2000) != "HEARTBEAT\n") return;
            beats.push_back(elapsed_ms(t0));
            if (i < 3 && !write_str(fd, "OK\n")) return;
        }
        dropped = wait_closed(fd, 3000);
        beats.push_back(elapsed_ms(t0));
    });
    ASSERT_NE(usbip_server_register_relay("127.0.0.1", relay.listener.port, nullptr), nullptr)
        << usbip_last_error();
    sock again(relay.listener.accept_one(5000));
    ASSERT_GE(again.fd, 0) << "registered again";
    EXPECT_EQ(read_line_raw(again.fd, 2000), "REGISTER \n");
    relay.join();
    ASSERT_EQ(beats.size(), 5u);
    EXPECT_TRUE(dropped) << "the unanswered connection is closed";
    for (size_t i = 1; i < 4; i++) {
        EXPECT_GE(beats[i] - beats[i - 1], 150) << "heartbeat " << i;
        EXPECT_LT(beats[i] - beats[i - 1], 1000) << "heartbeat " << i;
    }
    EXPECT_GE(beats[4] - beats[3], 250) << "the answer wait";
    EXPECT_LT(beats[4] - beats[3], 1500) << "the answer wait";
    ASSERT_TRUE(write_str(again.fd, "CODE BEAT44\n"));
    EXPECT_TRUE(eventually([] { return relay_state_now().code == "BEAT44"; }, 2000));
}

// Whatever ends a registration ends it at once when its worker is pausing
// before the next attempt.
TEST(Registration, EndingDuringABackoffPauseReturnsAtOnce) {
    clean_state clean;
    server_env env;
    struct ender {
        const char *name;
        std::function<void()> end;
        const char *state;  // afterwards
    };
    // The new registration's relay lives until the state is read: a relay
    // that closed at once would have that registration reconnecting.
    std::unique_ptr<fake_relay> next;
    const std::array<ender, 3> enders{{
        {"server stop", [] { usbip_server_stop(); }, "none"},
        {"a new registration",
         [&next] {
             next = std::make_unique<fake_relay>("CODE NEXT33\n");
             EXPECT_NE(usbip_server_register_relay("127.0.0.1", next->listener.port, nullptr),
                       nullptr)
                 << usbip_last_error();
         },
         "registered"},
        {"the end that clean-up makes", [] { server_end_relay_registration(); }, "none"},
    }};
    for (const ender &e : enders) {
        ASSERT_GT(start_server(nullptr, 0), 0) << e.name;
        server_set_relay_timings({0, 0, 20000, 0});  // a long first pause
        fake_relay first("CODE LONG22\n");
        ASSERT_NE(usbip_server_register_relay("127.0.0.1", first.listener.port, nullptr), nullptr)
            << e.name << ": " << usbip_last_error();
        first.join();
        close_fd(first.control);
        ASSERT_TRUE(eventually([] { return relay_state_now().state == "reconnecting"; }, 2000))
            << e.name;
        sleep_ms(100);  // well into the pause
        const auto t0 = steady_clock::now();
        e.end();
        // Far below the 20 s pause: the pause was cut short, not waited out
        // (a new registration's own exchange is in this time too).
        EXPECT_LT(elapsed_ms(t0), 3000) << e.name;
        EXPECT_EQ(relay_state_now().state, e.state) << e.name;
        usbip_server_stop();
        next.reset();
        EXPECT_FALSE(server_relay_worker_active()) << e.name;
        EXPECT_EQ(first.listener.accept_one(0), -1) << e.name << ": no attempt was made";
    }
}

TEST(ListByCode, InvalidArguments) {
    usbip_set_last_error("x");
    EXPECT_EQ(usbip_client_list_by_code(nullptr, 1, "ABC", nullptr), nullptr);
    EXPECT_STREQ(usbip_last_error(), "Invalid relay parameters");
    EXPECT_EQ(usbip_client_list_by_code("127.0.0.1", 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(usbip_client_list_by_code("127.0.0.1", 0, "ABC", nullptr), nullptr);
    EXPECT_STREQ(usbip_last_error(), "Invalid relay parameters");
}

TEST(ListByCode, ThroughTheRelayWithAndWithoutPassword) {
    clean_state clean;
    server_env env;
    int relay_port = start_relay();
    ASSERT_GT(relay_port, 0);
    struct {
        const char *server_pw;
        const char *client_pw;
        const char *error;  // null: listed
    } cases[] = {
        {nullptr, nullptr, nullptr},
        {nullptr, "ignored", nullptr},
        {"s3cret", "s3cret", nullptr},
        {"s3cret", "wrong", "Authentication rejected by server (invalid password)"},
        {"s3cret", nullptr, "Server requires password authentication but none was provided"},
        {"s3cret", "", "Server requires password authentication but none was provided"},
    };
    for (auto &c : cases) {
        std::string name =
            std::string(c.server_pw ? c.server_pw : "-") + "/" + (c.client_pw ? c.client_pw : "-");
        ASSERT_GT(start_server(c.server_pw, 0), 0) << name;
        ASSERT_EQ(usbip_server_share("1-2"), 0) << name;
        ASSERT_EQ(usbip_server_share("1-5"), 0) << name;
        const char *code = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
        ASSERT_NE(code, nullptr) << name << ": " << usbip_last_error();
        std::string code_text = code;
        const char *json =
            usbip_client_list_by_code("127.0.0.1", relay_port, code_text.c_str(), c.client_pw);
        if (c.error) {
            EXPECT_EQ(json, nullptr) << name;
            EXPECT_STREQ(usbip_last_error(), c.error) << name;
        } else {
            ASSERT_NE(json, nullptr) << name << ": " << usbip_last_error();
            EXPECT_EQ(busids_of(json), (std::vector<std::string>{"1-2", "1-5"})) << name;
            auto j = nlohmann::json::parse(json);
            EXPECT_EQ(j[0]["vendor"], "Vendor_0x1001") << name;
        }
        usbip_server_stop();  // also ends the registration
        // The relay notices the closed control connection on its own thread.
        EXPECT_TRUE(eventually(
            [&] {
                return std::string(usbip_relay_list_codes()).find(code_text) == std::string::npos;
            },
            1000))
            << name;
        // The code of an ended registration no longer pairs.
        json = usbip_client_list_by_code("127.0.0.1", relay_port, code_text.c_str(), nullptr);
        EXPECT_EQ(json, nullptr) << name;
        EXPECT_STREQ(usbip_last_error(), "Relay returned: ERROR Code not found") << name;
    }
}

TEST(ListByCode, UnknownCodeEmptyTableAndTlsServer) {
    clean_state clean;
    server_env env;
    int relay_port = start_relay();
    ASSERT_GT(relay_port, 0);
    EXPECT_EQ(usbip_client_list_by_code("127.0.0.1", relay_port, "ZZZZZZ", nullptr), nullptr);
    EXPECT_STREQ(usbip_last_error(), "Relay returned: ERROR Code not found");

    ASSERT_GT(start_server(nullptr, 0), 0);
    const char *code = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
    ASSERT_NE(code, nullptr);
    std::string code_text = code;
    const char *json = usbip_client_list_by_code("127.0.0.1", relay_port, code_text.c_str(), "");
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_STREQ(json, "[]");
    // Codes are matched byte for byte: lower case does not pair.
    std::string lower = code_text;
    for (char &ch : lower) ch = static_cast<char>(tolower(ch));
    if (lower != code_text) {
        EXPECT_EQ(usbip_client_list_by_code("127.0.0.1", relay_port, lower.c_str(), ""), nullptr);
        EXPECT_STREQ(usbip_last_error(), "Relay returned: ERROR Code not found");
    }
    usbip_server_stop();

    // A TLS server cannot be listed by code: the client waits for a handshake
    // that never comes and times out naming the relay.
    ASSERT_GT(start_server(nullptr, 1), 0) << usbip_last_error();
    code = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
    ASSERT_NE(code, nullptr);
    code_text = code;
    usbip_client_set_timeout(1500);
    auto t0 = steady_clock::now();
    EXPECT_EQ(usbip_client_list_by_code("127.0.0.1", relay_port, code_text.c_str(), nullptr),
              nullptr);
    EXPECT_LT(elapsed_ms(t0), 5000);
    EXPECT_EQ(usbip_last_error(), timeout_text(1, loopback_target(relay_port), kSilent));
}

// The client waits a little longer than the relay's attach wait, so a server
// that never attaches is always reported by the relay's own line. Four
// clients at once, each about 8 s.
TEST(ListByCode, ServerThatNeverAttaches) {
    clean_state clean;
    int relay_port = start_relay();
    ASSERT_GT(relay_port, 0);
    // A server that registers by hand and ignores its dispatches.
    registration server = register_server(relay_port);
    ASSERT_EQ(server.code.size(), 6u);
    const std::string &code = server.code;
    usbip_client_set_timeout(10000);  // the default
    struct outcome {
        std::string error;
        int64_t took = 0;
    };
    std::array<outcome, 4> outcomes;
    std::vector<std::thread> clients;
    for (outcome &o : outcomes)
        clients.emplace_back([&o, relay_port, &code] {
            auto t0 = steady_clock::now();
            const char *json =
                usbip_client_list_by_code("127.0.0.1", relay_port, code.c_str(), nullptr);
            o.took = elapsed_ms(t0);
            o.error = json ? "listed" : usbip_last_error();
        });
    for (std::thread &t : clients) t.join();
    for (const outcome &o : outcomes) {
        EXPECT_EQ(o.error, "Relay returned: ERROR Server failed to attach");
        EXPECT_GE(o.took, 7500);
        EXPECT_LT(o.took, 9500);
    }
}

// The relay's answer is read within the client timeout: a relay that never
// finishes its line, or a server that attaches later than the timeout, ends
// the call at the timeout with the usual message.
TEST(ListByCode, ClientTimeoutBoundsTheRelayAnswer) {
    clean_state clean;
    usbip_client_set_timeout(1000);
    auto expect_timed_out = [](const char *name, int port, const std::string &code) {
        auto t0 = steady_clock::now();
        EXPECT_EQ(usbip_client_list_by_code("127.0.0.1", port, code.c_str(), nullptr), nullptr)
            << name;
        const int64_t took = elapsed_ms(t0);
        EXPECT_EQ(std::string(usbip_last_error()), timeout_text(1, port)) << name;
        EXPECT_GE(took, 950) << name;
        EXPECT_LT(took, 2500) << name;
    };
    for (const unfinished_answer &a : kUnfinishedAnswers) {
        bool closed = false;
        fake_relay relay([&](int fd) { closed = a.behave(fd); });
        expect_timed_out(a.name, relay.listener.port, "ABC234");
        relay.join();
        EXPECT_EQ(relay.first_line, "CONNECT ABC234\n") << a.name;
        EXPECT_TRUE(closed) << a.name << ": the client closes its connection";
    }

    const int relay_port = start_relay();
    ASSERT_GT(relay_port, 0);
    // A server that registers by hand and ignores its dispatches.
    registration server = register_server(relay_port);
    ASSERT_EQ(server.code.size(), 6u);
    const std::string &code = server.code;
    expect_timed_out("server that never attaches", relay_port, code);
}

// A relay stopped and started again on its port: the server serves direct
// clients meanwhile, registers again within its pauses, and its new code
// lists its devices.
TEST(ListByCode, RelayRestartUnderARegisteredServer) {
    clean_state clean;
    server_env env;
    int relay_port = start_relay();
    ASSERT_GT(relay_port, 0);
    int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0);
    ASSERT_EQ(usbip_server_share("1-3"), 0);
    ASSERT_NE(usbip_server_register_relay("127.0.0.1", relay_port, nullptr), nullptr);
    const std::string first = relay_state_now().code;
    EXPECT_TRUE(server_relay_worker_active());
    usbip_relay_stop();
    EXPECT_TRUE(eventually([] { return relay_state_now().state == "reconnecting"; }, 2000));
    const char *json = usbip_client_list_remote("127.0.0.1", port, nullptr, 0);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-3"});
    // Down for longer than the first pause: at least one attempt fails.
    EXPECT_TRUE(eventually([] { return relay_state_now().attempts >= 1; }, 2500));

    ASSERT_EQ(usbip_relay_start(relay_port), 0) << usbip_last_error();
    // Attempts so far pause 1, 2 and 4 s at most.
    EXPECT_TRUE(eventually([] { return relay_state_now().state == "registered"; }, 8000));
    const relay_state_view s = relay_state_now();
    EXPECT_EQ(s.relay, "127.0.0.1:" + std::to_string(relay_port));
    EXPECT_GE(s.attempts, 2);
    ASSERT_EQ(s.code.size(), 6u);
    EXPECT_NE(std::string(usbip_relay_list_codes()).find(s.code), std::string::npos);
    json = usbip_client_list_by_code("127.0.0.1", relay_port, s.code.c_str(), nullptr);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-3"});
    if (s.code != first) {
        EXPECT_EQ(usbip_client_list_by_code("127.0.0.1", relay_port, first.c_str(), nullptr),
                  nullptr);
    }
}

// Slow: the heartbeat goes out about every 25 seconds.
TEST(Registration, HeartbeatCadence) {
    clean_state clean;
    server_env env;
    ASSERT_GT(start_server(nullptr, 0), 0);
    fake_relay relay("CODE BEAT22\n");
    ASSERT_NE(usbip_server_register_relay("127.0.0.1", relay.listener.port, nullptr), nullptr);
    relay.join();
    auto t0 = steady_clock::now();
    std::string line = read_line_raw(relay.control, 30000);
    int64_t took = elapsed_ms(t0);
    EXPECT_EQ(line, "HEARTBEAT\n");
    EXPECT_GE(took, 23500);
    EXPECT_LE(took, 27500);
}

TEST(Registration, CleanupEndsARegistrationOfAStoppedServer) {
    ASSERT_EQ(usbip_init(), 0);
    fake_relay relay("CODE LATE22\n");
    const char *code = usbip_server_register_relay("127.0.0.1", relay.listener.port, nullptr);
    relay.join();
    ASSERT_NE(code, nullptr) << usbip_last_error();
    usbip_cleanup();  // the server never ran, yet nothing of the registration survives
    EXPECT_TRUE(wait_closed(relay.control, 2000));
    EXPECT_FALSE(server_relay_worker_active());
    EXPECT_STREQ(code, "");
}
