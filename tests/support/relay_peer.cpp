/*
 * Plays either side of the relay's text protocol over loopback sockets. A sharing server registers
 * and keeps its control connection open, a client sends CONNECT with the code, and the ticket that
 * then arrives on the control connection is sent back with ATTACH on a new connection to complete
 * the bridge. The fake relay reverses the roles: its thread accepts the library's connection, and
 * its results may be read once join has returned.
 */
#include "relay_peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "wire.h"

sock dial(int relay_port, const std::string &first, const char *source) {
    sock s(connect_loopback_from(relay_port, source));
    if (s.fd >= 0 && !first.empty()) {
        EXPECT_TRUE(write_str(s.fd, first));
    }
    return s;
}

registration register_server(int relay_port, const std::string &line, int timeout_ms,
                             const char *source) {
    registration r{dial(relay_port, line, source), ""};
    r.code = code_of(read_line_raw(r.control.fd, timeout_ms));
    return r;
}

registration register_from(int relay_port, const std::string &source) {
    return register_server(relay_port, "REGISTER \n", 5000, source.c_str());
}

relay_limit_scope::relay_limit_scope(const char *limit, int value) : name(limit) {
    EXPECT_EQ(usbip_relay_set_limit(limit, value), 0) << usbip_last_error();
}

relay_limit_scope::~relay_limit_scope() { usbip_relay_set_limit(name.c_str(), 0); }

std::string next_ticket(int control, int timeout_ms) {
    return ticket_of(read_line_raw(control, timeout_ms));
}

bridged pair_up(int relay_port, const registration &reg, int timeout_ms,
                const char *client_source) {
    bridged b;
    b.client = dial(relay_port, "CONNECT " + reg.code + "\n", client_source);
    // The order matters: CONNECT causes the dispatch that carries the ticket, and the client's OK
    // is read only once ATTACH has used it.
    const std::string ticket = next_ticket(reg.control.fd, timeout_ms);
    EXPECT_FALSE(ticket.empty()) << "no dispatch for code " << reg.code;
    if (ticket.empty()) return b;
    b.server = dial(relay_port, "ATTACH " + ticket + "\n");
    const std::string answer = read_line_raw(b.client.fd, timeout_ms);
    EXPECT_EQ(answer, "OK\n") << "the client's answer";
    if (answer != "OK\n") b.server.reset();
    return b;
}

int connect_by_code(int relay_port, const std::string &code, int timeout_ms, const char *source) {
    int fd = connect_loopback_from(relay_port, source);
    if (fd < 0) return -1;
    if (!write_str(fd, "CONNECT " + code + "\n") || read_line_raw(fd, timeout_ms) != "OK\n") {
        close(fd);
        return -1;
    }
    return fd;
}

int raw_pairing(int relay_port, const std::string &code, int timeout_ms) {
    int fd = connect_by_code(relay_port, code, timeout_ms);
    if (fd >= 0 && read_exact(fd, 36, timeout_ms).size() != 36) close_fd(fd);
    return fd;
}

// The lambda copies reply and answer, since it runs on the thread and may outlive the
// constructor's arguments.
fake_relay::fake_relay(std::string reply, bool answer)
    : fake_relay([reply, answer](int fd) {
          if (answer) write_str(fd, reply);
      }) {}

fake_relay::fake_relay(std::function<void(int)> then) {
    thread = std::thread([this, then] {
        control = listener.accept_one(5000);
        // If no connection comes within the limit, the callback is not run and first_line stays
        // empty.
        if (control < 0) return;
        first_line = read_line_raw(control, 5000);
        then(control);
    });
}

void fake_relay::join() {
    if (thread.joinable()) thread.join();
}

fake_relay::~fake_relay() {
    // The thread uses this object's listener and control, so it must end before either is closed.
    join();
    close_fd(control);
}
