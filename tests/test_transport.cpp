// The connection record over plain TCP: the client timeout, the timeout
// message and its explanations, the deadline, connecting (resolution failure,
// refusal, a connect that never completes, several addresses), whole-buffer
// reads and writes against peers that split, close or reset, and close.
// Every peer is on loopback; "an address that never answers" is a loopback
// listener whose accept queue is full, so further SYNs go unanswered.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "messages.h"
#include "sockets.h"
#include "transport.h"
#include "usbip.h"
#include "waits.h"

namespace {

// A label longer than 63 characters cannot be put in a DNS query, so the
// resolver fails without sending anything.
const std::string kUnresolvable = std::string(70, 'x') + ".invalid";

// Every test starts and ends with the default client timeout.
class Transport : public ::testing::Test {
  protected:
    void SetUp() override {
        // The timeout is one setting for the whole process, not a field of a connection, so a test
        // that changes it would otherwise pass its value on to the next test.
        usbip_client_set_timeout(10000);
        // Make sure a broken-pipe signal would end the test program.
        signal(SIGPIPE, SIG_DFL);
    }
    // Runs even when a failed ASSERT ends a test early, so the default returns on that path too.
    void TearDown() override { usbip_client_set_timeout(10000); }
};

// ---- a resolver with several addresses ----
//
// The test program puts its own getaddrinfo in front of the system's for one
// made-up name, so that a connect meets a chosen list of loopback addresses.
// Every other name goes to the system's resolver unchanged.

constexpr const char *kTwoAddresses = "two-addresses.test";
// Guards the three variables below, which the test body sets and the replaced resolver functions
// use on whichever thread does the resolving.
std::mutex g_fake_mutex;
std::vector<int> g_fake_ports;      // one 127.0.0.1 address per port, in order
int g_fake_delay_ms = 0;            // how long the fake resolution takes
// Holds list heads only. Membership tells freeaddrinfo whether a list was built with new here or
// belongs to the system's resolver, and the two must be released differently.
std::set<addrinfo *> g_fake_lists;  // lists made here, freed here

// A scope guard: the made-up name resolves only while one of these is alive. Keep one at a time,
// since a second would overwrite the first one's ports and whichever ended first would clear them
// for both.
struct fake_resolution {
    fake_resolution(std::vector<int> ports, int delay_ms) {
        std::lock_guard<std::mutex> lock(g_fake_mutex);
        g_fake_ports = std::move(ports);
        g_fake_delay_ms = delay_ms;
    }
    ~fake_resolution() {
        std::lock_guard<std::mutex> lock(g_fake_mutex);
        g_fake_ports.clear();
        g_fake_delay_ms = 0;
    }
};

// The caller must hold g_fake_mutex. Locking here as well would deadlock, because std::mutex is
// not recursive. An empty port list gives null, which getaddrinfo rules out before calling.
addrinfo *make_fake_list() {
    addrinfo *head = nullptr;
    // Points at the link to fill next: first head, then the ai_next of the newest node. Ports {A,
    // B} therefore give A then B, with no special case for the first node.
    addrinfo **tail = &head;
    for (int port : g_fake_ports) {
        auto *sa = new sockaddr_in{};
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa->sin_port = htons(static_cast<uint16_t>(port));
        // The braces zero the node, so the last ai_next stays null and ends the list.
        auto *ai = new addrinfo{};
        ai->ai_family = AF_INET;
        ai->ai_socktype = SOCK_STREAM;
        ai->ai_protocol = IPPROTO_TCP;
        ai->ai_addrlen = sizeof *sa;
        ai->ai_addr = reinterpret_cast<sockaddr *>(sa);
        *tail = ai;
        tail = &ai->ai_next;
    }
    return head;
}

}  // namespace

// Defined in the program itself, so the dynamic linker finds it ahead of the C library's function
// of the same name. For the made-up name, service and hints are ignored: the ports come from
// g_fake_ports, so a connect to port 3240 ends up at the test's own listeners.
extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                           addrinfo **res) {
    if (node && strcmp(node, kTwoAddresses) == 0) {
        int delay;
        {
            // The delay is copied out so that the sleep happens without the lock. The ports are
            // read only afterwards, under a second lock.
            std::lock_guard<std::mutex> lock(g_fake_mutex);
            delay = g_fake_delay_ms;
        }
        if (delay > 0) sleep_ms(delay);
        std::lock_guard<std::mutex> lock(g_fake_mutex);
        // Outside the life of a fake_resolution the name is simply unknown. Returning 0 with a
        // null list would break what callers of getaddrinfo expect.
        if (g_fake_ports.empty()) return EAI_NONAME;
        *res = make_fake_list();
        g_fake_lists.insert(*res);
        return 0;
    }
    using fn = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    // RTLD_NEXT looks up the next definition after this one, which is the system's. Calling
    // getaddrinfo by name would recurse into this function. The static keeps the result, and its
    // initialisation is thread-safe.
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, res);
}

// The counterpart of the getaddrinfo above. It has to be replaced as well, because the C library
// must not free nodes made with new.
extern "C" void freeaddrinfo(addrinfo *list) noexcept {
    {
        std::lock_guard<std::mutex> lock(g_fake_mutex);
        // Erasing both tests for membership and forgets the head, so a later system list that
        // happens to get the same address is not mistaken for one made here.
        if (g_fake_lists.erase(list)) {
            while (list) {
                // Read before the node is deleted, as the link goes with it.
                addrinfo *next = list->ai_next;
                // Cast back to the type it was allocated as, since deleting through sockaddr would
                // be undefined.
                delete reinterpret_cast<sockaddr_in *>(list->ai_addr);
                delete list;
                list = next;
            }
            return;
        }
    }
    using fn = void (*)(addrinfo *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "freeaddrinfo"));
    real(list);
}

namespace {

// ---- client timeout ----

TEST_F(Transport, ClientTimeoutSettersStoreTheValueOrTheDefault) {
    EXPECT_EQ(usbip_client_timeout_ms(), 10000);
    EXPECT_EQ(usbip_client_set_timeout(2500), 2500);
    EXPECT_EQ(usbip_client_timeout_ms(), 2500);
    // A negative value is replaced by the default rather than raised to the smallest allowed one,
    // and the setter returns what was actually stored.
    EXPECT_EQ(usbip_client_set_timeout(-5), 10000);
    // 1 ms is accepted as it is, while 0 and -1 below both give the default.
    usbip_client_set_timeout_value(1);
    EXPECT_EQ(usbip_client_timeout_ms(), 1);
    usbip_client_set_timeout_value(0);
    EXPECT_EQ(usbip_client_timeout_ms(), 10000);
    usbip_client_set_timeout_value(-1);
    EXPECT_EQ(usbip_client_timeout_ms(), 10000);
}

// ---- the timeout message ----

TEST_F(Transport, TimeoutMessageSecondsAndExplanations) {
    // The seconds are the timeout in whole seconds, rounded down but at least 1: 999 gives 1, 1999
    // gives 1 and 2500 gives 2. The phase alone picks the explanation, and an empty or cleared
    // phase counts like "connect".
    struct row {
        int timeout_ms;
        const char *phase;  // null: set_phase(NULL)
        int seconds;
        const char *why;
    };
    const std::array<row, 10> rows{{
        {1, "connect", 1, kNoAnswer},
        {999, "connect", 1, kNoAnswer},
        {1000, "connect", 1, kNoAnswer},
        {1500, "", 1, kNoAnswer},
        {1999, nullptr, 1, kNoAnswer},
        {2000, "TLS handshake", 2, kSilent},
        {2500, "authentication handshake", 2, kSilent},
        {10000, "device list reply", 10, kSilent},
        {10000, "connecting", 10, kSilent},  // only "connect" itself is the connect phase
        {120000, "relay pairing", 120, kSilent},
    }};
    for (const row &r : rows) {
        // A null phase is spelled out because adding a null pointer to a std::string is undefined.
        SCOPED_TRACE(std::to_string(r.timeout_ms) + " ms, phase " + (r.phase ? r.phase : "NULL"));
        usbip_client_set_timeout(r.timeout_ms);
        // No socket is needed: the message is built from the target, the phase and the client
        // timeout.
        usbip_conn c = conn_over(-1);
        copy_text(c.target, sizeof c.target, "example:3240");
        usbip_conn_set_phase(&c, r.phase);
        conn_timeout_error(&c);
        EXPECT_EQ(usbip_last_error(), timeout_text(r.seconds, "example:3240", r.why));
        EXPECT_EQ(c.timed_out, 1);
    }
}

TEST_F(Transport, PhaseIsCutTo31CharactersAndNullClearsIt) {
    usbip_conn c = conn_over(-1);
    const std::string longer(40, 'p');
    usbip_conn_set_phase(&c, longer.c_str());
    // 40 characters go in and 31 come out, with the string still terminated.
    EXPECT_EQ(std::string(c.phase), longer.substr(0, 31));
    usbip_conn_set_phase(&c, nullptr);
    // EXPECT_STREQ compares the text. EXPECT_EQ on a char array and a literal would compare
    // addresses.
    EXPECT_STREQ(c.phase, "");
    usbip_conn_set_phase(nullptr, "connect");  // harmless
}

TEST_F(Transport, RestoreErrorRepeatsOnlyATimeout) {
    usbip_conn c = conn_over(-1);
    copy_text(c.target, sizeof c.target, "h:1");
    // No timeout has been recorded on this record yet, so restoring must leave an unrelated
    // message alone.
    usbip_set_last_error("something else");
    usbip_conn_restore_error(&c);
    EXPECT_STREQ(usbip_last_error(), "something else");
    usbip_conn_restore_error(nullptr);
    EXPECT_STREQ(usbip_last_error(), "something else");

    // The order a caller goes through: a timeout, the clean-up, then a more general failure that
    // overwrites the message. Restoring still works after the close because the record keeps its
    // target, phase and timeout flag.
    usbip_conn_set_phase(&c, "authentication handshake");
    conn_timeout_error(&c);
    usbip_conn_close(&c);
    usbip_set_last_error("Authentication failed");
    // Uses the client timeout of the moment, not that of the first message.
    usbip_client_set_timeout(3000);
    usbip_conn_restore_error(&c);
    // 3000 ms gives 3 seconds here, while the first message, built under the default, said 10.
    EXPECT_EQ(usbip_last_error(), timeout_text(3, "h:1", kSilent));
}

// ---- the deadline ----

TEST_F(Transport, RemainingTimeAndDeadlineHit) {
    EXPECT_EQ(usbip_conn_remaining_ms(nullptr), -1);
    EXPECT_EQ(usbip_conn_deadline_hit(nullptr), 0);
    usbip_conn c = conn_over(-1);
    // Without a deadline the remaining time is -1 and yet the deadline is not hit, so a negative
    // remaining time alone does not mean that time has run out.
    EXPECT_EQ(usbip_conn_remaining_ms(&c), -1);
    EXPECT_EQ(usbip_conn_deadline_hit(&c), 0);

    c.deadline_ms = now_ms() - 250;
    int64_t r = usbip_conn_remaining_ms(&c);
    // Past the deadline the result says how late it is. The clock can only add to the 250 ms, and
    // the lower bound allows a slow machine one more second.
    EXPECT_LE(r, -250);
    EXPECT_GT(r, -1250);
    EXPECT_EQ(usbip_conn_deadline_hit(&c), 1);

    c.deadline_ms = now_ms();  // the very millisecond of the deadline
    EXPECT_EQ(usbip_conn_deadline_hit(&c), 1);

    c.deadline_ms = now_ms() + 60000;
    EXPECT_GT(usbip_conn_remaining_ms(&c), 58000);
    EXPECT_EQ(usbip_conn_deadline_hit(&c), 0);
}

// ---- connect ----

TEST_F(Transport, ConnectSucceedsAndInitialisesTheRecord) {
    tcp_listener l;
    usbip_conn c;
    // With every byte set to 0x5a, a field that connect left untouched would fail the checks below
    // instead of being zero by luck.
    memset(&c, 0x5a, sizeof c);  // whatever the record held before
    ASSERT_EQ(usbip_conn_connect_deadline(&c, "127.0.0.1", l.port), 0) << usbip_last_error();
    EXPECT_GE(c.fd, 0);
    EXPECT_EQ(c.tls_active, 0);
    EXPECT_EQ(c.ssl, nullptr);
    EXPECT_EQ(c.ssl_conf, nullptr);
    EXPECT_EQ(c.net_ctx, nullptr);
    EXPECT_EQ(std::string(c.target), loopback_target(l.port));
    EXPECT_STREQ(c.phase, "connect");
    EXPECT_EQ(c.timed_out, 0);
    // The deadline was taken from the 10000 ms default, and the bound leaves a second for the
    // connect itself.
    EXPECT_GT(usbip_conn_remaining_ms(&c), 9000);
    // The socket is blocking from here on.
    EXPECT_EQ(fcntl(c.fd, F_GETFL) & O_NONBLOCK, 0);
    int peer = l.accept_one();
    ASSERT_GE(peer, 0);
    close(peer);
    usbip_conn_close(&c);

    // The variant without a deadline: deadline_ms stays 0, and the target keeps the host name as
    // it was given, not the address it resolved to. Nothing accepts this connection, and nothing
    // has to, since the kernel completes the handshake for a listening socket.
    ASSERT_EQ(usbip_conn_connect(&c, "localhost", l.port), 0) << usbip_last_error();
    EXPECT_EQ(c.deadline_ms, 0);
    EXPECT_EQ(std::string(c.target), "localhost:" + std::to_string(l.port));
    usbip_conn_close(&c);
}

// The address a listener sees the next connection of `connect_one` come
// from ("" when none came).
std::string peer_of_next(tcp_listener &l, const std::function<void()> &connect_one) {
    // Connecting before accepting on the same thread does not block, because the finished
    // connection waits in the listener's queue.
    connect_one();
    const int peer = l.accept_one(5000);
    if (peer < 0) return "";
    char text[64];
    peer_text(peer, text, sizeof text);
    close(peer);
    const std::string s = text;
    return s.substr(0, s.rfind(':'));
}

TEST_F(Transport, ThreadSourceAddressBindsOnlyThisThreadsConnects) {
    tcp_listener l(64);
    usbip_conn c;
    auto connect_here = [&] {
        // An ASSERT in a lambda leaves only the lambda. The test goes on, and peer_of_next then
        // returns "", which fails the comparison.
        ASSERT_EQ(usbip_conn_connect_deadline(&c, "127.0.0.1", l.port), 0) << usbip_last_error();
    };
    ASSERT_TRUE(conn_set_thread_source("127.0.0.9"));
    EXPECT_EQ(peer_of_next(l, connect_here), "127.0.0.9");
    usbip_conn_close(&c);
    // Another thread's connects keep the system's choice.
    EXPECT_EQ(peer_of_next(l, [&] { std::thread([&] { connect_here(); }).join(); }), "127.0.0.1");
    usbip_conn_close(&c);

    // Not an address: refused, and nothing is bound from then on; null alike.
    EXPECT_FALSE(conn_set_thread_source("127.0.0"));
    EXPECT_EQ(peer_of_next(l, connect_here), "127.0.0.1");
    usbip_conn_close(&c);
    ASSERT_TRUE(conn_set_thread_source("127.0.0.9"));
    // The fixture resets only the timeout, so this test has to end with the source address
    // cleared, or later tests on this thread would connect from 127.0.0.9.
    ASSERT_TRUE(conn_set_thread_source(nullptr));
    EXPECT_EQ(peer_of_next(l, connect_here), "127.0.0.1");
    usbip_conn_close(&c);
}

TEST_F(Transport, SocketTimeoutsFollowTheDeadline) {
    tcp_listener l;
    auto timeouts = [](int fd) {
        timeval rcv{}, snd{};
        socklen_t len = sizeof rcv;
        getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len);
        // getsockopt writes the length back, so it is set again before the second call.
        len = sizeof snd;
        getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, &len);
        return std::array<int64_t, 2>{rcv.tv_sec * 1000 + rcv.tv_usec / 1000,
                                      snd.tv_sec * 1000 + snd.tv_usec / 1000};
    };
    usbip_conn c;
    ASSERT_EQ(usbip_conn_connect_deadline(&c, "127.0.0.1", l.port), 0);
    // The limits are what is left of the deadline at the moment they are applied, hence slightly
    // below 10000.
    for (int64_t t : timeouts(c.fd)) {
        EXPECT_GT(t, 9000);
        EXPECT_LE(t, 10000);
    }
    usbip_conn_close(&c);

    usbip_client_set_timeout(120000);
    ASSERT_EQ(usbip_conn_connect_deadline(&c, "127.0.0.1", l.port), 0);
    // One blocking call waits at most 60 s even with 120 s left. The longer limit stays in
    // deadline_ms. The value is exact because far more than the cap remains.
    for (int64_t t : timeouts(c.fd)) EXPECT_EQ(t, 60000);
    usbip_conn_close(&c);

    ASSERT_EQ(usbip_conn_connect(&c, "127.0.0.1", l.port), 0);
    // Without a deadline the options are 0, which the kernel takes as no limit, although the
    // client timeout is still 120000.
    for (int64_t t : timeouts(c.fd)) EXPECT_EQ(t, 0);

    // With 1 ms or less left the time-out is 1 ms, never 0 ("no time-out");
    // the kernel may round it up to its tick.
    c.deadline_ms = now_ms() + 1;
    // Changing deadline_ms alone does not touch the socket. The options follow only when they are
    // applied again.
    conn_apply_timeouts(&c);
    for (int64_t t : timeouts(c.fd)) {
        EXPECT_GT(t, 0);
        EXPECT_LE(t, 20);
    }
    usbip_conn_close(&c);
}

TEST_F(Transport, UnresolvableHostFails) {
    usbip_conn c;
    // 70 letters, ".invalid" and ":3240" make 83 characters, so the 63 that are kept are all
    // letters and both the suffix and the port are lost. The resolver error is not affected and
    // shows the full name.
    const std::string target = kUnresolvable + ":3240";
    EXPECT_EQ(usbip_conn_connect_deadline(&c, kUnresolvable.c_str(), 3240), -1);
    EXPECT_EQ(usbip_last_error(), "Failed to resolve host: " + kUnresolvable);
    EXPECT_EQ(c.fd, -1);
    // A failed lookup is not a timeout, so a later usbip_conn_restore_error would leave its
    // message alone.
    EXPECT_EQ(c.timed_out, 0);
    // The target is stored cut to 63 characters, and a message shows it cut.
    EXPECT_EQ(std::string(c.target), target.substr(0, 63));
    EXPECT_STREQ(c.phase, "connect");
    conn_timeout_error(&c);
    EXPECT_EQ(usbip_last_error(), timeout_text(10, target.substr(0, 63), kNoAnswer));
}

TEST_F(Transport, RefusedPortFailsAfterEveryAddress) {
    const int port = free_port();
    // "localhost" can stand for more than one address. Each refusal moves on to the next, and the
    // single message at the end names the host as given.
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        usbip_conn c;
        const int before = open_fd_count();
        EXPECT_EQ(usbip_conn_connect_deadline(&c, host, port), -1);
        EXPECT_EQ(usbip_last_error(),
                  "Could not connect to " + std::string(host) + ":" + std::to_string(port));
        EXPECT_EQ(c.fd, -1);
        EXPECT_EQ(c.timed_out, 0);
        // Counted without closing the record first: a failed connect must release the sockets it
        // tried by itself.
        EXPECT_EQ(open_fd_count(), before);
    }
}

TEST_F(Transport, PendingConnectEndsAtTheDeadline) {
    unanswering_listener u;
    ASSERT_TRUE(u.pending) << "could not fill the accept queue";
    usbip_client_set_timeout(1500);
    const int before = open_fd_count();
    usbip_conn c;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(usbip_conn_connect_deadline(&c, "127.0.0.1", u.port()), -1);
    int64_t took = elapsed_ms(start);
    EXPECT_EQ(usbip_last_error(), timeout_text(1, loopback_target(u.port()), kNoAnswer));
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(c.timed_out, 1);
    EXPECT_NE(c.deadline_ms, 0);
    // The message says 1 second because 1500 is rounded down, but the wait itself must last the
    // full time, less some slack. The upper bound stays below the 10000 default, so ignoring the
    // setting would show.
    EXPECT_GE(took, 1400);
    EXPECT_LT(took, 6000);
    EXPECT_EQ(open_fd_count(), before);
}

TEST_F(Transport, PendingConnectWithoutDeadlineWaitsTheClientTimeout) {
    unanswering_listener u;
    ASSERT_TRUE(u.pending) << "could not fill the accept queue";
    usbip_client_set_timeout(1200);
    usbip_conn c;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(usbip_conn_connect(&c, "127.0.0.1", u.port()), -1);
    int64_t took = elapsed_ms(start);
    EXPECT_EQ(usbip_last_error(), timeout_text(1, loopback_target(u.port()), kNoAnswer));
    EXPECT_EQ(c.timed_out, 1);
    // The client timeout bounded this one connect without being turned into a deadline for the
    // record.
    EXPECT_EQ(c.deadline_ms, 0);
    EXPECT_GE(took, 1100);
    EXPECT_LT(took, 6000);
}

TEST_F(Transport, SeveralAddressesAreTriedInOrderWithinTheDeadline) {
    const refusing_port refusing;
    const int refused = refusing.port;
    ASSERT_GT(refused, 0);
    tcp_listener open_one;
    unanswering_listener silent;
    ASSERT_TRUE(silent.pending);
    const std::string target = std::string(kTwoAddresses) + ":3240";

    struct row {
        const char *name;
        std::vector<int> ports;
        int timeout_ms;
        int resolve_delay_ms;
        bool deadline;
        const char *result;  // "connected", "refused" or "timeout"
        bool second_reached;
    };
    const std::vector<row> rows{
        {"refused, then open", {refused, open_one.port}, 10000, 0, true, "connected", true},
        {"both refused", {refused, refused}, 10000, 0, true, "refused", false},
        // The deadline passes while the first address is pending: the second
        // is not tried.
        {"pending, then open", {silent.port(), open_one.port}, 1200, 0, true, "timeout", false},
        {"pending, then open, no deadline",
         {silent.port(), open_one.port},
         1200,
         0,
         false,
         "timeout",
         false},
        // Resolution uses up the deadline: no address is tried at all.
        {"slow resolution", {refused, open_one.port}, 50, 200, true, "timeout", false},
        {"slow resolution, no deadline",
         {refused, open_one.port},
         50,
         200,
         false,
         "connected",
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Built inside the loop, so each row's addresses are cleared before the next row sets its
        // own.
        fake_resolution fake(r.ports, r.resolve_delay_ms);
        usbip_client_set_timeout(r.timeout_ms);
        usbip_conn c;
        // In the slow rows resolving takes 200 ms against a timeout of 50. With a deadline that
        // time counts, so nothing is tried. Without one, the timeout covers only the connect after
        // resolution, so the refused port is passed over and the open one answers.
        int rc = r.deadline ? usbip_conn_connect_deadline(&c, kTwoAddresses, 3240)
                            : usbip_conn_connect(&c, kTwoAddresses, 3240);
        const std::string result = std::string(r.result);
        if (result == "connected") {
            EXPECT_EQ(rc, 0) << usbip_last_error();
            EXPECT_GE(c.fd, 0);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(c.fd, -1);
            if (result == "refused") {
                EXPECT_EQ(usbip_last_error(), "Could not connect to " + target);
            } else {
                // The timeout rows use 1200 ms and 50 ms, and both are shown as 1 second: one
                // rounded down, the other raised.
                EXPECT_EQ(usbip_last_error(), timeout_text(1, target, kNoAnswer));
                EXPECT_EQ(c.timed_out, 1);
            }
        }
        // An expected connection gets 5 s to appear. For an unexpected one 200 ms is enough, as a
        // loopback handshake is nearly immediate. Accepting it also empties the queue, so the next
        // row does not count it.
        int peer = open_one.accept_one(r.second_reached ? 5000 : 200);
        EXPECT_EQ(peer >= 0, r.second_reached);
        if (peer >= 0) close(peer);
        usbip_conn_close(&c);
    }
}

// 1024 is the size of the descriptor set select() can handle, so waiting on a higher number has to
// be done another way, such as poll().
TEST_F(Transport, DescriptorsAbove1024Work) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // An unprivileged process may raise its soft limit up to the hard one, so the test is skipped
    // only when the hard limit is too low as well.
    if (lim.rlim_cur < 1200 && lim.rlim_max >= 1200) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit below 1200";
    tcp_listener open_one;
    unanswering_listener silent;
    ASSERT_TRUE(silent.pending);
    std::vector<int> filler;
    // dup returns the lowest free number. Once it reaches 1100 everything below is taken, and the
    // next socket opened has to lie above 1024.
    for (int fd = dup(0); fd >= 0 && fd < 1100; fd = dup(0)) filler.push_back(fd);

    usbip_conn c;
    ASSERT_EQ(usbip_conn_connect_deadline(&c, "127.0.0.1", open_one.port), 0) << usbip_last_error();
    EXPECT_GE(c.fd, 1024);
    int peer = open_one.accept_one();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(write_str(peer, "abc"));
    char buf[3];
    EXPECT_EQ(usbip_conn_recv_all(&c, buf, 3), 0);
    close(peer);
    usbip_conn_close(&c);

    // The same high range again, this time for the wait on a pending connect, which the successful
    // connect above may never need.
    usbip_client_set_timeout(1000);
    EXPECT_EQ(usbip_conn_connect_deadline(&c, "127.0.0.1", silent.port()), -1);
    EXPECT_EQ(usbip_last_error(), timeout_text(1, loopback_target(silent.port()), kNoAnswer));
    for (int fd : filler) close(fd);
}

// ---- reads and writes ----

TEST_F(Transport, ReadGathersPartialSends) {
    tcp_pair p;
    std::vector<uint8_t> sent(312);
    // Multiplying by 7 changes the value at every step, so a piece stored at the wrong offset is
    // noticed: byte 100 is 700 mod 256, which is 188, while byte 0 is 0.
    for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<uint8_t>(i * 7);
    std::thread peer([&] {
        size_t off = 0;
        for (size_t piece : {100, 100, 112}) {
            write_all(p.b, sent.data() + off, piece);
            off += piece;
            // The pause keeps the pieces apart on the way, so one recv is unlikely to return all
            // 312 bytes and the reader has to continue from where it stopped.
            sleep_ms(30);
        }
    });
    usbip_conn c = conn_over(p.a);
    c.deadline_ms = now_ms() + 10000;
    std::vector<uint8_t> got(312);
    EXPECT_EQ(usbip_conn_recv_all(&c, got.data(), got.size()), 0) << usbip_last_error();
    EXPECT_EQ(got, sent);
    peer.join();
}

TEST_F(Transport, WriteSendsEverything) {
    tcp_pair p;
    std::vector<uint8_t> data(1 << 20);
    // Mixing in the higher bits makes neighbouring 256-byte blocks differ: byte 256 is 1, not 0
    // again. A lost or repeated block would therefore show.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    std::vector<uint8_t> got;
    // Reading has to run alongside the send. A blocking send of 1 MiB can fill the socket buffers
    // and would then wait for a reader that never starts.
    std::thread peer([&] { got = read_exact(p.b, data.size(), 10000); });
    usbip_conn c = conn_over(p.a);
    EXPECT_EQ(usbip_conn_send_all(&c, data.data(), data.size()), 0) << usbip_last_error();
    // Joined before got is compared, since the thread writes it.
    peer.join();
    EXPECT_EQ(got, data);
}

TEST_F(Transport, ZeroLengthAndClosedRecords) {
    tcp_pair p;
    usbip_conn c = conn_over(p.a);
    c.deadline_ms = now_ms() - 1;  // even past the deadline, 0 bytes succeed
    usbip_set_last_error("unchanged");
    EXPECT_EQ(usbip_conn_send_all(&c, "", 0), 0);
    EXPECT_EQ(usbip_conn_recv_all(&c, nullptr, 0), 0);
    EXPECT_EQ(c.timed_out, 0);

    // A closed record fails even for 0 bytes, so being open is a condition that comes before the
    // length. None of these calls sets an error text, and a caller still sees the earlier one.
    usbip_conn closed = conn_over(-1);
    char b[4] = {};
    EXPECT_EQ(usbip_conn_send_all(&closed, "", 0), -1);
    EXPECT_EQ(usbip_conn_send_all(&closed, "abcd", 4), -1);
    EXPECT_EQ(usbip_conn_recv_all(&closed, b, 4), -1);
    EXPECT_STREQ(usbip_last_error(), "unchanged");
}

TEST_F(Transport, PeerClosingOrResettingDuringARead) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        tcp_pair p;
        std::thread peer([&] {
            write_all(p.b, "12345", 5);
            // Gives the reader time to take the five bytes, so the connection ends in the middle
            // of the read.
            sleep_ms(100);
            close_or_reset(p.release_b(), reset);
        });
        usbip_conn c = conn_over(p.a);
        char buf[64];
        EXPECT_EQ(usbip_conn_recv_all(&c, buf, sizeof buf), -1);
        EXPECT_STREQ(usbip_last_error(), "recv() failed or connection closed");
        // The bytes that arrived are already in the caller's buffer, but the result is just -1 and
        // does not say how many there were.
        EXPECT_EQ(memcmp(buf, "12345", 5), 0);
        EXPECT_GE(c.fd, 0);  // a failed read leaves the record open
        peer.join();
    }
}

TEST_F(Transport, WritesToAVanishedPeerFailWithoutASignal) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        tcp_pair p;
        close_or_reset(p.release_b(), reset);
        usbip_conn c = conn_over(p.a);
        // One send is not enough: after the peer closes, the first can still succeed, and only the
        // reset it provokes makes a later one fail. SetUp left SIGPIPE at its default, so a signal
        // here would end the whole program.
        EXPECT_EQ(send_until_refused(&c), -1);
        EXPECT_STREQ(usbip_last_error(), "send() failed");
    }
}

TEST_F(Transport, ReadPastTheDeadlineFailsBeforeReading) {
    tcp_pair p;
    ASSERT_TRUE(write_str(p.b, "waiting"));
    usbip_conn c = conn_over(p.a);
    copy_text(c.target, sizeof c.target, "127.0.0.1:1");
    usbip_conn_set_phase(&c, "device list reply");
    c.deadline_ms = now_ms() - 1;
    char buf[7];
    // All seven bytes are waiting and a plain recv would return them, so the deadline must be
    // checked before the socket is read.
    EXPECT_EQ(usbip_conn_recv_all(&c, buf, sizeof buf), -1);
    // The 10 seconds come from the client timeout, not from how far away the deadline was.
    EXPECT_EQ(usbip_last_error(), timeout_text(10, "127.0.0.1:1", kSilent));
    EXPECT_EQ(c.timed_out, 1);
    EXPECT_EQ(usbip_conn_send_all(&c, "x", 1), -1);
    // Nothing was consumed.
    auto left = read_exact(p.a, 7, 1000);
    EXPECT_EQ(std::string(left.begin(), left.end()), "waiting");
}

TEST_F(Transport, SilentServerTimesOutWithTheAcceptedExplanation) {
    tcp_listener l;
    usbip_client_set_timeout(1500);
    usbip_conn c;
    ASSERT_EQ(usbip_conn_connect_deadline(&c, "127.0.0.1", l.port), 0);
    int peer = l.accept_one();
    ASSERT_GE(peer, 0);
    // The change of phase moves the explanation from "no answer" to "silent", as the connection
    // itself was accepted.
    usbip_conn_set_phase(&c, "authentication handshake");
    auto start = std::chrono::steady_clock::now();
    char buf[4];
    EXPECT_EQ(usbip_conn_recv_all(&c, buf, sizeof buf), -1);
    int64_t took = elapsed_ms(start);
    EXPECT_EQ(usbip_last_error(), timeout_text(1, loopback_target(l.port), kSilent));
    EXPECT_EQ(c.timed_out, 1);
    EXPECT_LT(took, 6000);
    // The deadline began with the connect, so the read gets only what is left of the 1500 ms, and
    // the lower bound allows for the time already spent.
    EXPECT_GE(took, 1000);
    usbip_conn_close(&c);
    close(peer);
}

TEST_F(Transport, ServerSideRecordWaitsWithoutLimit) {
    tcp_pair p;
    std::thread peer([&] {
        sleep_ms(400);
        write_all(p.b, "late", 4);
    });
    // This record has no deadline and its socket got no time limit, so the read simply blocks
    // until the peer writes.
    usbip_conn c = conn_over(p.a);
    char buf[4];
    EXPECT_EQ(usbip_conn_recv_all(&c, buf, sizeof buf), 0);
    EXPECT_EQ(memcmp(buf, "late", 4), 0);
    peer.join();
}

// ---- close ----

TEST_F(Transport, CloseTwiceKeepsTheDescription) {
    tcp_listener l;
    usbip_conn c;
    ASSERT_EQ(usbip_conn_connect_deadline(&c, "127.0.0.1", l.port), 0);
    usbip_conn_set_phase(&c, "device list request");
    // Set by hand, since no timeout happened here, to see that closing does not clear it.
    c.timed_out = 1;
    const int64_t deadline = c.deadline_ms;
    // Taken while the connection is open, so the first close must lower it by exactly one.
    const int before = open_fd_count();
    usbip_conn_close(&c);
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(open_fd_count(), before - 1);
    usbip_conn_close(&c);
    // The second close must not close the old number again, because by then it could belong to
    // something opened elsewhere.
    EXPECT_EQ(open_fd_count(), before - 1);
    // What is kept from here on is what usbip_conn_restore_error needs after a close.
    EXPECT_EQ(std::string(c.target), loopback_target(l.port));
    EXPECT_STREQ(c.phase, "device list request");
    EXPECT_EQ(c.timed_out, 1);
    EXPECT_EQ(c.deadline_ms, deadline);
    // Null is accepted, and returning without a crash is the whole check.
    usbip_conn_close(nullptr);
}

}  // namespace
