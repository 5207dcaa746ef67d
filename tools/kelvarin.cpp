// kelvarin: the command-line host of the library. One binary with subcommands:
// list and info (local, direct remote, or through a relay code), serve (a
// sharing server in the foreground) and relay (a relay in the foreground).
//
// Exit status: 0 success, 1 the operation failed (the library's last error is
// on stderr), 2 the command line was wrong. Passwords come from a file, from
// KELVARIN_PASSWORD or from a prompt without echo, never from argv, and are
// never printed.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "usbip.h"

#ifndef KELVARIN_VERSION
#define KELVARIN_VERSION "unknown"
#endif

namespace {

using nlohmann::json;

constexpr int kServerPort = 3240;  // the USB/IP port
constexpr int kRelayPort = 3241;
// The server keeps the first 127 bytes of its password while the client hashes
// all of it, so a longer one could never match: refuse it up front.
constexpr size_t kMaxPassword = 127;
constexpr const char *kNeedsPassword =
    "Server requires password authentication but none was provided";

struct failure {
    std::string message;
};
struct usage_error {
    std::string message;
};

[[noreturn]] void fail(std::string message) { throw failure{std::move(message)}; }
[[noreturn]] void fail_library(const std::string &what) {
    const char *e = usbip_last_error();
    fail(what + ": " + (e && *e ? e : "unknown error"));
}

// ---- passwords ---------------------------------------------------------------

// A password wiped from memory when it goes out of scope.
class secret {
  public:
    secret() = default;
    explicit secret(std::string s) : text_(std::move(s)) {}
    secret(const secret &) = delete;
    secret &operator=(const secret &) = delete;
    secret(secret &&o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
    secret &operator=(secret &&o) noexcept {
        wipe();
        text_ = std::move(o.text_);
        o.wipe();
        return *this;
    }
    ~secret() { wipe(); }
    bool empty() const { return text_.empty(); }
    // Null for "no password", as the library takes it.
    const char *c_str() const { return text_.empty() ? nullptr : text_.c_str(); }

  private:
    void wipe() {
        if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
        text_.clear();
    }
    std::string text_;
};

void check_length(const secret &pw, const std::string &source) {
    if (pw.c_str() && strlen(pw.c_str()) > kMaxPassword)
        fail("the password from " + source + " is longer than " + std::to_string(kMaxPassword) +
             " characters");
}

// The first line of the file, without its line end.
secret password_from_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) fail("cannot read password file '" + path + "': " + strerror(errno));
    std::string text;
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') text.push_back(static_cast<char>(c));
    bool read_error = ferror(f) != 0;
    fclose(f);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    secret pw(std::move(text));
    if (read_error) fail("cannot read password file '" + path + "'");
    if (pw.empty()) fail("password file '" + path + "' is empty");
    check_length(pw, "'" + path + "'");
    return pw;
}

bool interactive() { return isatty(STDIN_FILENO) == 1; }

// Echo is restored even when the user interrupts the prompt.
int g_tty_fd = -1;
termios g_tty_saved;
void restore_tty_and_die(int sig) {
    tcsetattr(g_tty_fd, TCSAFLUSH, &g_tty_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

secret prompt_password(const std::string &prompt) {
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("no terminal to ask for the password on");
    termios saved;
    if (tcgetattr(fd, &saved) != 0) {
        close(fd);
        fail("no terminal to ask for the password on");
    }
    g_tty_fd = fd;
    g_tty_saved = saved;
    struct sigaction sa{}, old_int{}, old_term{};
    sa.sa_handler = restore_tty_and_die;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
    // A prompt that cannot be shown does not stop the read.
    [[maybe_unused]] ssize_t shown = write(fd, prompt.data(), prompt.size());
    std::string text;
    char c;
    ssize_t n;
    while ((n = read(fd, &c, 1)) == 1 && c != '\n') text.push_back(c);
    tcsetattr(fd, TCSAFLUSH, &saved);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    g_tty_fd = -1;
    close(fd);
    secret pw(std::move(text));
    if (n < 0) fail("cannot read the password from the terminal");
    check_length(pw, "the prompt");
    return pw;
}

struct password_options {
    std::string file;
    bool ask = false;
};

// File, then KELVARIN_PASSWORD, then a prompt when asked for; otherwise none.
secret resolve_password(const password_options &o, const std::string &prompt, bool confirm) {
    if (!o.file.empty()) return password_from_file(o.file);
    if (const char *env = getenv("KELVARIN_PASSWORD"); env && *env) {
        secret pw{std::string(env)};
        check_length(pw, "KELVARIN_PASSWORD");
        return pw;
    }
    if (!o.ask) return {};
    if (!interactive()) fail("--ask-password needs a terminal");
    secret pw = prompt_password(prompt);
    if (pw.empty()) fail("empty password");
    if (confirm) {
        secret again = prompt_password("Repeat the password: ");
        if (strcmp(pw.c_str(), again.c_str()) != 0) fail("the passwords do not match");
    }
    return pw;
}

void add_password_options(CLI::App *cmd, password_options &o, const char *role) {
    cmd->add_option("--password-file", o.file,
                    std::string("Read the ") + role + " password from the first line of FILE")
        ->type_name("FILE");
    cmd->add_flag("--ask-password", o.ask,
                  std::string("Prompt for the ") + role + " password (no echo)");
}

// ---- addresses ---------------------------------------------------------------

struct address {
    std::string host;
    int port = 0;
    std::string text() const {
        return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                   : host + ":" + std::to_string(port);
    }
};

int parse_port(const std::string &s) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    int p = std::stoi(s);
    return p >= 1 && p <= 65535 ? p : -1;
}

// HOST, HOST:PORT, [V6] or [V6]:PORT; a bare IPv6 address has no port.
std::optional<address> parse_address(const std::string &s, int default_port) {
    address a;
    a.port = default_port;
    std::string port;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos) return std::nullopt;
        a.host = s.substr(1, close - 1);
        std::string rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else if (std::count(s.begin(), s.end(), ':') == 1) {
        size_t colon = s.find(':');
        a.host = s.substr(0, colon);
        port = s.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    } else {
        a.host = s;
    }
    if (a.host.empty() || a.host.size() > 127) return std::nullopt;
    if (!port.empty() && (a.port = parse_port(port)) < 0) return std::nullopt;
    return a;
}

const CLI::Validator kAddress(
    [](std::string &s) -> std::string {
        return parse_address(s, 1) ? "" : "'" + s + "' is not HOST or HOST:PORT";
    },
    "");

address to_address(const std::string &s, int default_port) { return *parse_address(s, default_port); }

// ---- tables ------------------------------------------------------------------

// Device texts can come from a peer or a device: never let control characters
// reach the terminal.
std::string printable(const std::string &s) {
    std::string out;
    for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    return out;
}

size_t display_width(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xc0) != 0x80;
    return n;
}

void print_table(const std::vector<std::string> &head,
                 const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> width(head.size());
    for (size_t i = 0; i < head.size(); i++) width[i] = display_width(head[i]);
    for (const auto &r : rows)
        for (size_t i = 0; i < r.size(); i++) width[i] = std::max(width[i], display_width(r[i]));
    auto line = [&](const std::vector<std::string> &cells) {
        std::string out;
        for (size_t i = 0; i < cells.size(); i++) {
            out += cells[i];
            if (i + 1 < cells.size()) out.append(width[i] - display_width(cells[i]) + 2, ' ');
        }
        puts(out.c_str());
    };
    line(head);
    for (const auto &r : rows) line(r);
}

json parse_json(const char *text) {
    try {
        return json::parse(text);
    } catch (const json::exception &e) {
        fail(std::string("unreadable JSON from the library: ") + e.what());
    }
}

std::string field(const json &dev, const char *key) {
    auto it = dev.find(key);
    return it != dev.end() && it->is_string() ? printable(it->get<std::string>()) : "";
}

// "0x046d" -> "046d"
std::string hex_id(const json &dev, const char *key) {
    std::string v = field(dev, key);
    return v.rfind("0x", 0) == 0 ? v.substr(2) : v;
}

void print_devices(const char *text, const std::string &empty_note) {
    json list = parse_json(text);
    if (!list.is_array() || list.empty()) {
        puts(empty_note.c_str());
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto &d : list)
        rows.push_back({field(d, "busid"), hex_id(d, "vid") + ":" + hex_id(d, "pid"),
                        field(d, "vendor"), field(d, "product"), field(d, "speed"),
                        field(d, "class")});
    print_table({"BUSID", "VID:PID", "VENDOR", "PRODUCT", "SPEED", "CLASS"}, rows);
}

void print_device(const char *text, const usbip_device *local) {
    json d = parse_json(text);
    std::vector<std::vector<std::string>> rows = {
        {"bus id", field(d, "busid")},
        {"vid:pid", hex_id(d, "vid") + ":" + hex_id(d, "pid")},
        {"vendor", field(d, "vendor")},
        {"product", field(d, "product")},
        {"speed", field(d, "speed")},
        {"class", field(d, "class")},
    };
    if (local) {
        char buf[64];
        rows.push_back({"path", printable(local->path)});
        snprintf(buf, sizeof buf, "%x.%02x", local->bcdDevice >> 8, local->bcdDevice & 0xff);
        rows.push_back({"release", buf});
        snprintf(buf, sizeof buf, "%02x/%02x/%02x", local->bDeviceClass, local->bDeviceSubClass,
                 local->bDeviceProtocol);
        rows.push_back({"class/sub/proto", buf});
        snprintf(buf, sizeof buf, "%u of %u", local->bConfigurationValue,
                 local->bNumConfigurations);
        rows.push_back({"configuration", buf});
        rows.push_back({"interfaces", std::to_string(local->bNumInterfaces)});
    }
    size_t w = 0;
    for (const auto &r : rows) w = std::max(w, r[0].size());
    for (const auto &r : rows) printf("%-*s  %s\n", static_cast<int>(w + 1), (r[0] + ":").c_str(), r[1].c_str());
}

void print_codes(const char *text) {
    json list = parse_json(text);
    if (!list.is_array() || list.empty()) {
        puts("No active pairing codes.");
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto &c : list) {
        auto clients = c.find("clients");
        rows.push_back({field(c, "code"),
                        clients != c.end() && clients->is_number() ? clients->dump() : "?"});
    }
    print_table({"CODE", "CLIENTS"}, rows);
}

// ---- the library -------------------------------------------------------------

struct library {
    library() {
        if (usbip_init() != 0) fail_library("cannot initialise");
    }
    ~library() { usbip_cleanup(); }
    library(const library &) = delete;
    library &operator=(const library &) = delete;
};

struct client_options {
    std::string remote;
    std::string code;
    std::string relay;
    bool tls = false;
    int timeout_ms = 0;
    bool json = false;
    password_options password;
};

void apply_timeout(const client_options &o) {
    if (o.timeout_ms > 0) usbip_client_set_timeout(o.timeout_ms);
}

// Runs a query; when the server turns out to want a password that we do not
// have, asks for it on the terminal (if there is one) and tries once more.
template <class Query>
const char *query_with_password(const client_options &o, const std::string &target,
                                Query query) {
    secret pw = resolve_password(o.password, "Password for " + target + ": ", false);
    const char *result = query(pw.c_str());
    if (!result && pw.empty() && strcmp(usbip_last_error(), kNeedsPassword) == 0 &&
        interactive()) {
        pw = prompt_password("Password for " + target + ": ");
        result = query(pw.c_str());
    }
    if (!result) fail_library(target);
    return result;
}

int cmd_list(const client_options &o) {
    library lib;
    apply_timeout(o);
    const char *result;
    std::string where;
    if (!o.code.empty()) {
        address relay = to_address(o.relay, kRelayPort);
        // Codes are drawn from upper-case letters and digits; accept them typed
        // in lower case.
        std::string code = o.code;
        for (char &c : code) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        where = "code " + printable(code) + " at relay " + relay.text();
        result = query_with_password(o, where, [&](const char *pw) {
            return usbip_client_list_by_code(relay.host.c_str(), relay.port, code.c_str(), pw);
        });
    } else if (!o.remote.empty()) {
        address server = to_address(o.remote, kServerPort);
        where = server.text();
        result = query_with_password(o, where, [&](const char *pw) {
            return usbip_client_list_remote(server.host.c_str(), server.port, pw, o.tls);
        });
    } else {
        result = usbip_list_local_devices();
    }
    if (o.json)
        puts(result);
    else
        print_devices(result, where.empty() ? "No local USB devices." : where + " shares no devices.");
    return 0;
}

int cmd_info(const client_options &o, const std::string &busid) {
    library lib;
    apply_timeout(o);
    const char *result;
    const usbip_device *local = nullptr;
    char buf[4096];
    if (!o.remote.empty()) {
        address server = to_address(o.remote, kServerPort);
        result = query_with_password(o, server.text(), [&](const char *pw) {
            return usbip_client_device_info(server.host.c_str(), server.port, busid.c_str(), pw,
                                            o.tls);
        });
    } else {
        local = usbip_enum_find_by_busid(busid.c_str());
        if (!local) fail("no local USB device with bus id '" + printable(busid) + "'");
        usbip_dev_to_json(local, buf, sizeof buf);
        result = buf;
    }
    if (o.json)
        puts(result);
    else
        print_device(result, local);
    return 0;
}

// serve and relay run until one of these arrives; they are blocked in every
// thread (the library's threads inherit the mask) and taken with sigwait.
sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    return set;
}

void block_control_signals() {
    sigset_t set = control_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Waits for a stop signal, running on_usr1 for every SIGUSR1 before it.
template <class F>
int wait_for_stop(F on_usr1) {
    sigset_t set = control_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR1) {
            on_usr1();
            fflush(stdout);
            continue;
        }
        return sig;
    }
}

struct serve_options {
    int port = kServerPort;
    bool tls = false;
    std::vector<std::string> share;
    bool share_all = false;
    std::string relay;
    bool json = false;
    password_options password;
};

int cmd_serve(const serve_options &o) {
    secret pw = resolve_password(o.password, "Server password: ", true);
    block_control_signals();
    library lib;

    std::vector<std::string> busids = o.share;
    if (o.share_all) {
        // Hubs are plumbing, not something a remote host can use.
        for (int i = 0; i < usbip_enum_get_count(); i++) {
            const usbip_device *d = usbip_enum_get_device(i);
            if (d && d->bDeviceClass != 9) busids.emplace_back(d->busid);
        }
    }
    for (const auto &b : busids)
        if (usbip_server_share(b.c_str()) != 0) fail_library("cannot share " + printable(b));

    if (o.tls) {
        puts("Generating an RSA key and a self-signed TLS certificate; this takes a moment...");
        fflush(stdout);
    }
    if (usbip_server_start(o.port, pw.c_str(), o.tls) != 0) fail_library("cannot start the server");
    printf("Serving on port %d (%s, %s).\n", o.port, o.tls ? "TLS" : "no TLS",
           pw.empty() ? "no password" : "password required");
    if (pw.empty())
        fprintf(stderr, "warning: no password is set; anyone who can reach port %d can list "
                        "the shared devices\n", o.port);
    auto show_shared = [&] {
        const char *shared = usbip_server_list_shared();
        if (o.json)
            puts(shared);
        else
            print_devices(shared, "No devices shared (use --share BUSID or --share-all).");
    };
    show_shared();

    if (!o.relay.empty()) {
        address relay = to_address(o.relay, kRelayPort);
        printf("Registering with relay %s...\n", relay.text().c_str());
        fflush(stdout);
        const char *code = usbip_server_register_relay(relay.host.c_str(), relay.port, nullptr);
        if (!code) fail_library("cannot register with relay " + relay.text());
        printf("Pairing code: %s\n", code);
        printf("  list with: kelvarin list --code %s --relay %s\n", code, relay.text().c_str());
    }
    puts("Press Ctrl-C to stop (SIGUSR1 lists the shared devices).");
    fflush(stdout);
    int sig = wait_for_stop(show_shared);
    printf("Stopping the server (%s).\n", strsignal(sig));
    fflush(stdout);
    return 0;
}

struct relay_options {
    int port = kRelayPort;
    bool json = false;
};

int cmd_relay(const relay_options &o) {
    block_control_signals();
    library lib;
    if (usbip_relay_start(o.port) != 0) fail_library("cannot start the relay");
    printf("Relay listening on port %d. Press Ctrl-C to stop; "
           "kill -USR1 %d lists the active pairing codes.\n", o.port, static_cast<int>(getpid()));
    fflush(stdout);
    int sig = wait_for_stop([&] {
        const char *codes = usbip_relay_list_codes();
        if (o.json)
            puts(codes);
        else
            print_codes(codes);
    });
    printf("Stopping the relay (%s).\n", strsignal(sig));
    fflush(stdout);
    return 0;
}

// ---- command line ------------------------------------------------------------

void add_client_options(CLI::App *cmd, client_options &o, bool with_code) {
    auto *remote = cmd->add_option("--remote,-r", o.remote, "Ask the sharing server at HOST[:PORT] (port 3240 by default)")
                       ->type_name("HOST[:PORT]")
                       ->check(kAddress);
    auto *tls = cmd->add_flag("--tls", o.tls, "The server runs TLS (its certificate is not verified)")
                    ->needs(remote);
    if (with_code) {
        auto *code = cmd->add_option("--code,-c", o.code, "Ask the server with this pairing code, through --relay")
                         ->type_name("CODE")
                         ->excludes(remote)
                         ->excludes(tls);
        auto *relay = cmd->add_option("--relay", o.relay, "The relay at HOST[:PORT] (port 3241 by default)")
                          ->type_name("HOST[:PORT]")
                          ->check(kAddress)
                          ->needs(code);
        code->needs(relay);
    }
    add_password_options(cmd, o.password, "server's");
    cmd->add_option("--timeout", o.timeout_ms, "Give up on a server after MS milliseconds (default 10000)")
        ->type_name("MS")
        ->check(CLI::Range(1, 3600 * 1000));
    cmd->add_flag("--json", o.json, "Print the library's JSON unchanged");
}

int run(int argc, char **argv) {
    CLI::App app{"kelvarin: share USB devices over TCP (USB/IP device list), find them by a "
                 "pairing code through a relay.\n"
                 "Passwords come from --password-file, KELVARIN_PASSWORD or a prompt; never "
                 "from the command line."};
    app.name("kelvarin");
    app.set_version_flag("--version", std::string("kelvarin " KELVARIN_VERSION " (USB/IP protocol 0x") +
                                          [] {
                                              char b[8];
                                              snprintf(b, sizeof b, "%04x", usbip_protocol_version());
                                              return std::string(b);
                                          }() + ")");
    app.require_subcommand(1);

    client_options list_o;
    auto *list = app.add_subcommand("list", "List local USB devices, or a server's shared devices");
    add_client_options(list, list_o, true);
    list->footer("Examples:\n  kelvarin list\n  kelvarin list --remote 192.168.1.20\n"
                 "  KELVARIN_PASSWORD=... kelvarin list --code K7P2QX --relay relay.example.org");

    client_options info_o;
    std::string busid;
    auto *info = app.add_subcommand("info", "Describe one local device, or one of a server's");
    info->add_option("BUSID", busid, "The device's bus id, as `kelvarin list` shows it")->required();
    add_client_options(info, info_o, false);

    serve_options serve_o;
    auto *serve = app.add_subcommand("serve", "Run a sharing server in the foreground");
    serve->add_option("--port,-p", serve_o.port, "TCP port (default 3240)")->type_name("N")->check(CLI::Range(1, 65535));
    serve->add_flag("--tls", serve_o.tls, "Serve over TLS with a fresh self-signed certificate");
    auto *share = serve->add_option("--share,-s", serve_o.share, "Share the device with this bus id (repeatable)")
                      ->type_name("BUSID");
    serve->add_flag("--share-all", serve_o.share_all, "Share every local device except hubs")->excludes(share);
    serve->add_option("--relay", serve_o.relay, "Register with the relay at HOST[:PORT] and print the pairing code")
        ->type_name("HOST[:PORT]")
        ->check(kAddress);
    add_password_options(serve, serve_o.password, "server");
    serve->add_flag("--json", serve_o.json, "Print tables as the library's JSON");
    serve->footer("Examples:\n  kelvarin serve --share-all --password-file ~/.kelvarin-pw\n"
                  "  kelvarin serve --share 1-3 --relay relay.example.org --ask-password");

    relay_options relay_o;
    auto *relay = app.add_subcommand("relay", "Run a relay in the foreground; SIGUSR1 prints its codes");
    relay->add_option("--port,-p", relay_o.port, "TCP port (default 3241)")->type_name("N")->check(CLI::Range(1, 65535));
    relay->add_flag("--json", relay_o.json, "Print the code list as the library's JSON");

    const std::array<CLI::App *, 4> subcommands{list, info, serve, relay};
    try {
        // CLI11 would only say that a subcommand is required.
        if (argc > 1 && argv[1][0] != '-' &&
            std::none_of(subcommands.begin(), subcommands.end(),
                         [&](CLI::App *c) { return c->check_name(argv[1]); }))
            throw usage_error{std::string("unknown command '") + argv[1] +
                              "'; the commands are list, info, serve and relay (see --help)"};
        app.parse(argc, argv);
        if (serve->parsed() && serve_o.tls && !serve_o.relay.empty())
            throw usage_error{"--tls and --relay do not go together: connections through a relay "
                              "carry no TLS, so a TLS server cannot be reached that way"};
        for (auto [cmd, o] : {std::pair{list, &list_o}, std::pair{info, &info_o}})
            if (cmd->parsed() && o->remote.empty() && o->code.empty() &&
                (!o->password.file.empty() || o->password.ask || o->timeout_ms))
                throw usage_error{"--password-file, --ask-password and --timeout only apply to a "
                                  "server (--remote or --code)"};
    } catch (const CLI::ParseError &e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    } catch (const usage_error &e) {
        fprintf(stderr, "kelvarin: %s\n", e.message.c_str());
        return 2;
    }

    try {
        if (list->parsed()) return cmd_list(list_o);
        if (info->parsed()) return cmd_info(info_o, busid);
        if (serve->parsed()) return cmd_serve(serve_o);
        if (relay->parsed()) return cmd_relay(relay_o);
    } catch (const failure &e) {
        fflush(stdout);
        fprintf(stderr, "kelvarin: %s\n", e.message.c_str());
        return 1;
    }
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // Line by line even into a pipe, so that a supervising script sees each step.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "kelvarin: %s\n", e.what());
        return 1;
    }
}
