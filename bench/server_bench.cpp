// Direct device-list query against a local sharing server (password on),
// plain and over TLS. Plain, beside the floor (bench/floor.h: a minimal
// pre-started-thread server and client exchanging the same bytes) in the
// same run: the latency of one query, queries per second with 16 and 64
// concurrent clients with 8 and with 64 shared devices, bursts of 256 and
// 1,000 clients at once (failures and p99; the clients wait on threads
// started beforehand and are released together, and each round's server
// starts from its quiet pool), and what an idle held connection costs
// (resident memory and threads); a closing note gives the ratios against
// the goals. Concurrent clients and held connections come from several
// loopback addresses (bench_util's client_source), the library's and the
// floor's alike. Over TLS: latency and queries per second with
// 1, 16 and 64 clients, the server's full handshakes per second of its own
// CPU time beside a bare mbedTLS pair at mbedTLS's defaults, and the stack
// that a connection's handler uses at most.
//
//   server_bench [--quick]
//
// Everything runs on loopback in this one process, so clients and server
// share the machine's cores.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "floor.h"
#include "internal.h"
#include "process_stats.h"
#include "server_env.h"
#include "server_internal.h"
#include "sockets.h"
#include "tls.h"
#include "transport.h"
#include "usbip.h"

namespace {

constexpr const char *kPassword = "bench";

struct settings {
    int latency_queries[2];  // plain, TLS
    double seconds_per_level;
    int handshakes;
    int rounds;  // alternating library and floor, the median of each
    int idle_connections;
};

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

int start_or_report(int use_tls) {
    int port = start_server(kPassword, use_tls);
    if (port < 0) fprintf(stderr, "server start failed: %s\n", usbip_last_error());
    return port;
}

bool query(int port, int use_tls) {
    return usbip_client_list_remote("127.0.0.1", port, kPassword, use_tls) != nullptr;
}

// The same from the loopback address `source` (null: the system's choice).
bool query_from(int port, int use_tls, const char *source) {
    (void)conn_set_thread_source(source);
    return query(port, use_tls);
}

// ---- latency and throughput of the device-list query ----

void latency(int port, int use_tls, int n) {
    for (int i = 0; i < 20; i++) (void)query(port, use_tls);
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    int failed = 0;
    for (int i = 0; i < n; i++) {
        double t0 = now_seconds();
        if (!query(port, use_tls)) failed++;
        us.push_back((now_seconds() - t0) * 1e6);
    }
    const summary sum = summarise(us);
    printf("  latency of one query (%d queries): median %.0f us, p99 %.0f us%s\n", n, sum.median,
           sum.p99, failed ? " (some failed)" : "");
}

void throughput(int port, int use_tls, int clients, double seconds) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> done{0}, failed{0};
    std::mutex first_mutex;
    std::string first_error;  // the last error is the failing thread's own
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            (void)conn_set_thread_source(client_source(i));
            while (!go.load()) std::this_thread::yield();
            while (!stop.load()) {
                if (query(port, use_tls)) {
                    done++;
                } else if (failed++ == 0) {
                    std::lock_guard<std::mutex> lock(first_mutex);
                    first_error = usbip_last_error();
                }
            }
        });
    }
    double t0 = now_seconds();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads) t.join();
    double elapsed = now_seconds() - t0;
    printf("  %2d concurrent clients: %8.0f queries/s", clients, done.load() / elapsed);
    if (failed.load()) printf(" (%ld failed, the first: %s)", failed.load(), first_error.c_str());
    printf("\n");
}

// ---- plain queries beside the floor ----

// One query from the loopback address given (null: the system's choice).
using query_fn = std::function<bool(const char *source)>;

// The median latency (us) of n queries one after another.
double median_us(const query_fn &q, int n) {
    for (int i = 0; i < 20; i++) (void)q(nullptr);
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        double t0 = now_seconds();
        (void)q(nullptr);
        us.push_back((now_seconds() - t0) * 1e6);
    }
    return summarise(us).median;
}

// Queries per second of `clients` threads querying for `seconds`; failures
// counted into *failed.
double rate(const query_fn &q, int clients, double seconds, long *failed) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> done{0}, bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            while (!stop.load()) (q(client_source(i)) ? done : bad)++;
        });
    }
    double t0 = now_seconds();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads) t.join();
    *failed += bad.load();
    return static_cast<double>(done.load()) / (now_seconds() - t0);
}

struct burst_result {
    int failed = 0;
    double p99_ms = 0, max_ms = 0;
};

// Clients on threads of their own, started beforehand and waiting together;
// each run releases them all at once for one query each. Started once for
// all the runs of a size, so that what a run times is the queries alone: not
// as many thread starts and exits (an exit's stack unmapping interrupts
// every core that the process runs on, the server's workers' too), nor
// threads polling for the start. Client i connects from client_source(i).
struct client_crowd {
    std::vector<double> ms;  // each client's time in the last run
    std::vector<char> ok;
    const query_fn *query = nullptr;
    std::atomic<int> runs{0};      // released so far
    std::atomic<int> finished{0};  // clients done with this run
    std::atomic<bool> quit{false};
    std::vector<std::thread> threads;

    explicit client_crowd(int n) : ms(static_cast<size_t>(n)), ok(static_cast<size_t>(n)) {
        for (int i = 0; i < n; i++) threads.emplace_back([this, i] { serve(i); });
    }
    ~client_crowd() {
        quit = true;
        release();
        for (auto &t : threads) t.join();
    }
    client_crowd(const client_crowd &) = delete;
    client_crowd &operator=(const client_crowd &) = delete;

    burst_result run(const query_fn &q) {
        query = &q;
        finished = 0;
        release();
        const int n = static_cast<int>(ms.size());
        for (int d; (d = finished.load()) < n;) finished.wait(d);
        burst_result r;
        r.failed = static_cast<int>(std::count(ok.begin(), ok.end(), 0));
        const summary sum = summarise(ms);
        r.p99_ms = sum.p99;
        r.max_ms = sum.max;
        return r;
    }
    void release() {
        runs++;
        runs.notify_all();
    }
    void serve(int i) {
        const size_t me = static_cast<size_t>(i);
        for (int seen = 0;;) {
            runs.wait(seen);
            seen = runs.load();
            if (quit) return;
            const double t0 = now_seconds();
            ok[me] = (*query)(client_source(i));
            ms[me] = (now_seconds() - t0) * 1e3;
            if (finished.fetch_add(1) + 1 == static_cast<int>(ms.size())) finished.notify_all();
        }
    }
};

// The published reply, as the floor sends it.
std::vector<unsigned char> published_reply() {
    encoded_devlist *r = server_devlist_acquire();
    std::vector<unsigned char> bytes(r->bytes, r->bytes + r->len);
    server_devlist_release(r);
    return bytes;
}

bool server_quiet() { return server_connection_count() == 0 && server_worker_count() <= 1; }

bool settle(const std::function<bool()> &done, int ms = 10000) {
    const double end = now_seconds() + ms / 1e3;
    while (!done()) {
        if (now_seconds() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct idle_cost {
    double kib = 0;
    int threads = 0;
};

// Holds n silent connections on the library's server: resident memory and
// threads per held connection, against the quiet server.
idle_cost idle_connections(int port, int n) {
    idle_cost c;
    if (!settle(server_quiet)) return c;
    const long rss0 = resident_kib();
    const int threads0 = thread_count();
    std::vector<int> fds;
    for (int i = 0; i < n; i++) fds.push_back(connect_loopback_from(port, client_source(i)));
    settle([n] { return server_parked_count() == n; });
    // Whatever the opening steps started is given its idle time back first.
    settle([] { return server_worker_count() <= 1; }, 5000);
    c.kib = static_cast<double>(resident_kib() - rss0) / n;
    c.threads = thread_count() - threads0;
    for (int fd : fds) close(fd);
    settle([] { return server_connection_count() == 0; });
    return c;
}

struct plain_figures {
    double p50_lib = 0, p50_floor = 0;
    double qps_lib[2][2] = {}, qps_floor[2][2] = {};  // [devices 8, 64][clients 16, 64]
    burst_result burst_lib[2], burst_floor[2];        // 256, 1000 clients
    idle_cost idle;
    long failed_lib = 0, failed_floor = 0;
};

double median_of(std::vector<double> v) { return summarise(std::move(v)).median; }

// Over several runs of a burst: every failure, the median p99 and the
// largest time.
burst_result median_burst(const std::vector<burst_result> &runs) {
    burst_result r;
    std::vector<double> p99;
    for (const burst_result &b : runs) {
        r.failed += b.failed;
        p99.push_back(b.p99_ms);
        r.max_ms = std::max(r.max_ms, b.max_ms);
    }
    r.p99_ms = median_of(p99);
    return r;
}

void plain_beside_floor(const settings &s, plain_figures &f) {
    const int device_counts[2] = {8, 64};
    const int client_counts[2] = {16, 64};
    for (int d = 0; d < 2; d++) {
        usbip_server_stop();
        if (!share_numbered(device_counts[d], "")) return;
        int port = start_or_report(0);
        if (port < 0) return;
        floor_server fl;
        const std::vector<unsigned char> reply = published_reply();
        if (!floor_start(fl, 1024, reply, kPassword)) {
            fprintf(stderr, "floor start failed\n");
            return;
        }
        const query_fn lib = [port](const char *source) { return query_from(port, 0, source); };
        const query_fn flo = [&fl, &reply](const char *source) {
            return floor_query(fl.port, kPassword, reply.size(), source);
        };
        printf("plain, %d shared devices (reply %zu bytes), library | floor:\n", device_counts[d],
               reply.size());
        if (d == 0) {
            std::vector<double> a, b;
            for (int r = 0; r < s.rounds; r++) {
                a.push_back(median_us(lib, s.latency_queries[0]));
                b.push_back(median_us(flo, s.latency_queries[0]));
            }
            f.p50_lib = median_of(a);
            f.p50_floor = median_of(b);
            printf("  query p50, 1 client:    %8.0f us | %8.0f us\n", f.p50_lib, f.p50_floor);
        }
        for (int c = 0; c < 2; c++) {
            std::vector<double> a, b;
            for (int r = 0; r < s.rounds; r++) {
                a.push_back(rate(lib, client_counts[c], s.seconds_per_level, &f.failed_lib));
                b.push_back(rate(flo, client_counts[c], s.seconds_per_level, &f.failed_floor));
            }
            f.qps_lib[d][c] = median_of(a);
            f.qps_floor[d][c] = median_of(b);
            printf("  %2d clients:         %8.0f q/s | %8.0f q/s\n", client_counts[c],
                   f.qps_lib[d][c], f.qps_floor[d][c]);
        }
        if (d == 0) {
            // As the issue measured it: a client gives up after 2 s.
            usbip_client_set_timeout(2000);
            const int bursts[2] = {256, 1000};
            for (int b = 0; b < 2; b++) {
                client_crowd crowd(bursts[b]);
                // A first run of each, not counted: the first burst of
                // sockets in a process pays for the kernel's caches.
                settle(server_quiet);
                (void)crowd.run(lib);
                (void)crowd.run(flo);
                std::vector<burst_result> a, c;
                for (int r = 0; r < s.rounds; r++) {
                    // Each burst meets the pool as a quiet server has it.
                    settle(server_quiet);
                    a.push_back(crowd.run(lib));
                    c.push_back(crowd.run(flo));
                }
                f.burst_lib[b] = median_burst(a);
                f.burst_floor[b] = median_burst(c);
                printf(
                    "  %4d clients at once: %d failed, p99 %.1f ms, max %.1f ms | %d failed, "
                    "p99 %.1f ms, max %.1f ms\n",
                    bursts[b], f.burst_lib[b].failed, f.burst_lib[b].p99_ms, f.burst_lib[b].max_ms,
                    f.burst_floor[b].failed, f.burst_floor[b].p99_ms, f.burst_floor[b].max_ms);
            }
            usbip_client_set_timeout(10000);
            f.idle = idle_connections(port, s.idle_connections);
            printf(
                "  idle held connection (%d held): %.2f KiB resident (its record: %zu "
                "bytes), %+d threads in all\n",
                s.idle_connections, f.idle.kib, sizeof(served), f.idle.threads);
        }
        floor_stop(fl);
        usbip_server_stop();
    }
    if (f.failed_lib || f.failed_floor)
        printf("  failed queries: library %ld, floor %ld\n", f.failed_lib, f.failed_floor);
}

void closing_note(const plain_figures &f) {
    auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
    printf("goals (library against the floor, same run):\n");
    const double p50 = f.p50_floor > 0 ? f.p50_lib / f.p50_floor : 0;
    printf("  plain query p50:             %.2fx the floor (goal <= 1.3x): %s\n", p50,
           verdict(p50 > 0 && p50 <= 1.3));
    const int device_counts[2] = {8, 64};
    const int client_counts[2] = {16, 64};
    for (int d = 0; d < 2; d++) {
        for (int c = 0; c < 2; c++) {
            const double r = f.qps_floor[d][c] > 0 ? f.qps_lib[d][c] / f.qps_floor[d][c] : 0;
            printf("  q/s, %2d clients, %2d devices: %.2f of the floor (goal >= 0.8): %s\n",
                   client_counts[c], device_counts[d], r, verdict(r >= 0.8));
        }
    }
    const int bursts[2] = {256, 1000};
    for (int b = 0; b < 2; b++) {
        const burst_result &r = f.burst_lib[b];
        printf(
            "  %4d clients at once: %d timed out, p99 %.1f ms, the floor's %.1f ms (goal none, "
            "<= 20 ms): %s\n",
            bursts[b], r.failed, r.p99_ms, f.burst_floor[b].p99_ms,
            verdict(r.failed == 0 && r.p99_ms <= 20));
    }
    printf("  idle held connection: %.2f KiB, %+d threads (goal <= 4 KiB, no thread): %s\n",
           f.idle.kib, f.idle.threads, verdict(f.idle.kib <= 4 && f.idle.threads <= 0));
}

// ---- TLS full handshakes per second of server CPU ----

// One side of a handshake pair; returns the server thread's CPU seconds spent
// in its handshakes.
template <typename Server, typename Client>
double handshake_cpu(int n, Server server_side, Client client_side) {
    tcp_listener listener(64);
    double cpu = 0;
    std::thread server([&] {
        for (int i = 0; i < n; i++) {
            int fd = listener.accept_one();
            if (fd < 0) return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            double t0 = thread_cpu_seconds();
            server_side(fd);
            cpu += thread_cpu_seconds() - t0;
        }
    });
    for (int i = 0; i < n; i++) client_side(connect_loopback(listener.port));
    server.join();
    return cpu;
}

std::string g_library_suite;
std::string g_bare_suite;

double library_handshakes(int n) {
    if (usbip_tls_generate_cert() != 0) {
        fprintf(stderr, "certificate: %s\n", usbip_last_error());
        return 0;
    }
    // Full handshakes: the client would otherwise resume the first one's
    // session every time.
    tls_set_resumption(false);
    double cpu = handshake_cpu(
        n,
        [](int fd) {
            usbip_conn c{};
            c.fd = fd;
            if (usbip_tls_wrap_server(&c) == 0 && g_library_suite.empty())
                g_library_suite =
                    mbedtls_ssl_get_ciphersuite(static_cast<mbedtls_ssl_context *>(c.ssl));
            unsigned char b;
            (void)usbip_conn_recv_all(&c, &b, 1);  // wait for the client's close
            usbip_conn_close(&c);
        },
        [](int fd) {
            usbip_conn c{};
            c.fd = fd;
            (void)usbip_tls_wrap_client(&c);
            usbip_conn_close(&c);
        });
    tls_set_resumption(true);
    return cpu > 0 ? n / cpu : 0;
}

// A bare pair: its own RSA-2048 key and self-signed certificate, mbedTLS's
// default configuration on both ends (the client only skips verification).
struct bare_tls {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context key;
    mbedtls_x509_crt crt;
    mbedtls_ssl_config server, client;
    bool ok = false;

    bare_tls() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_pk_init(&key);
        mbedtls_x509_crt_init(&crt);
        mbedtls_ssl_config_init(&server);
        mbedtls_ssl_config_init(&client);
        const char pers[] = "bare-bench";
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                  reinterpret_cast<const unsigned char *>(pers), sizeof pers) != 0)
            return;
        if (mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 ||
            mbedtls_rsa_gen_key(mbedtls_pk_rsa(key), mbedtls_ctr_drbg_random, &drbg, 2048, 65537) !=
                0)
            return;
        mbedtls_x509write_cert w;
        mbedtls_mpi serial;
        mbedtls_x509write_crt_init(&w);
        mbedtls_mpi_init(&serial);
        mbedtls_mpi_read_string(&serial, 10, "1");
        mbedtls_x509write_crt_set_serial(&w, &serial);
        mbedtls_x509write_crt_set_subject_key(&w, &key);
        mbedtls_x509write_crt_set_issuer_key(&w, &key);
        mbedtls_x509write_crt_set_subject_name(&w, "CN=bench");
        mbedtls_x509write_crt_set_issuer_name(&w, "CN=bench");
        mbedtls_x509write_crt_set_validity(&w, "20200101000000", "20400101000000");
        mbedtls_x509write_crt_set_md_alg(&w, MBEDTLS_MD_SHA256);
        unsigned char pem[4096] = {};
        int r = mbedtls_x509write_crt_pem(&w, pem, sizeof pem, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_mpi_free(&serial);
        mbedtls_x509write_crt_free(&w);
        if (r != 0 || mbedtls_x509_crt_parse(&crt, pem, strlen(reinterpret_cast<char *>(pem)) + 1))
            return;
        if (mbedtls_ssl_config_defaults(&server, MBEDTLS_SSL_IS_SERVER,
                                        MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0 ||
            mbedtls_ssl_config_defaults(&client, MBEDTLS_SSL_IS_CLIENT,
                                        MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0)
            return;
        mbedtls_ssl_conf_rng(&server, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_rng(&client, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_authmode(&client, MBEDTLS_SSL_VERIFY_NONE);
        ok = mbedtls_ssl_conf_own_cert(&server, &crt, &key) == 0;
    }
    ~bare_tls() {
        mbedtls_ssl_config_free(&client);
        mbedtls_ssl_config_free(&server);
        mbedtls_x509_crt_free(&crt);
        mbedtls_pk_free(&key);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

// One handshake over fd with conf; closes fd. The suite name of the first.
void bare_handshake(mbedtls_ssl_config *conf, int fd, std::string *suite, bool wait_close) {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_init(&ssl);
    mbedtls_net_context net;
    net.fd = fd;
    if (mbedtls_ssl_setup(&ssl, conf) == 0) {
        mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
        int r;
        do {
            r = mbedtls_ssl_handshake(&ssl);
        } while (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE);
        if (r == 0 && suite && suite->empty()) *suite = mbedtls_ssl_get_ciphersuite(&ssl);
        if (wait_close) {
            unsigned char b;
            (void)mbedtls_ssl_read(&ssl, &b, 1);
        }
        (void)mbedtls_ssl_close_notify(&ssl);
    }
    mbedtls_ssl_free(&ssl);
    close(fd);
}

double bare_handshakes(int n) {
    bare_tls t;
    if (!t.ok) {
        fprintf(stderr, "bare mbedTLS set-up failed\n");
        return 0;
    }
    double cpu = handshake_cpu(
        n, [&](int fd) { bare_handshake(&t.server, fd, &g_bare_suite, true); },
        [&](int fd) { bare_handshake(&t.client, fd, nullptr, false); });
    return cpu > 0 ? n / cpu : 0;
}

// ---- stack of a connection's handler ----

constexpr size_t kProbeStack = 1 << 20;
constexpr unsigned char kFill = 0xa5;

// Runs the handler on a thread whose stack is pre-filled, against one list
// query; the bytes still untouched show the deepest point it reached.
size_t handler_stack_use(int use_tls) {
    tcp_listener listener(64);
    std::vector<unsigned char> stack(kProbeStack, kFill);
    std::thread client([&] { (void)query(listener.port, use_tls); });
    int fd = listener.accept_one();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.data(), stack.size());
    pthread_t t;
    pthread_create(
        &t, &attr,
        [](void *arg) -> void * {
            return usbip_server_handle_client_socket(
                static_cast<int>(reinterpret_cast<intptr_t>(arg)));
        },
        reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    client.join();
    size_t untouched = 0;
    while (untouched < stack.size() && stack[untouched] == kFill) untouched++;
    return stack.size() - untouched;
}

}  // namespace

int main(int argc, char **argv) {
    const settings s = quick_run(argc, argv) ? settings{{200, 50}, 0.5, 50, 1, 200}
                                             : settings{{2000, 500}, 3.0, 400, 3, 1000};

    const auto bus = bus_and_init(64, "");
    if (!bus) return 1;
    if (!raise_fd_limit(8192)) fprintf(stderr, "descriptor limit stays low\n");

    printf("machine: %u cores (nproc), %s\n", std::thread::hardware_concurrency(),
           cpu_model().c_str());
    printf("direct device-list query, password on, loopback\n");
    plain_figures figures;
    plain_beside_floor(s, figures);

    printf("TLS, 8 shared devices:\n");
    // Stop empties the shared table; every run shares its rows afresh.
    if (!share_numbered(8, "")) return 1;
    int port = start_or_report(1);
    if (port < 0) return 1;
    latency(port, 1, s.latency_queries[1]);
    for (int clients : {1, 16, 64}) throughput(port, 1, clients, s.seconds_per_level);
    usbip_server_stop();

    printf("TLS full handshakes per second of one server core (%d handshakes):\n", s.handshakes);
    const double lib = library_handshakes(s.handshakes);
    const double bare = bare_handshakes(s.handshakes);
    printf("  library server:          %7.1f /s  (%s)\n", lib, g_library_suite.c_str());
    printf("  bare mbedTLS, defaults:  %7.1f /s  (%s)\n", bare, g_bare_suite.c_str());
    if (bare > 0) printf("  ratio library / bare:    %7.2f\n", lib / bare);

    // The deepest conversation: all 64 rows.
    printf("connection handler stack, password on, 64 shared devices (workers get %zu KiB):\n",
           kConnectionStackSize / 1024);
    for (int use_tls : {0, 1}) {
        if (!share_numbered(64, "") || start_or_report(use_tls) < 0) return 1;
        printf("  %s: %zu KiB used at most\n", use_tls ? "TLS  " : "plain",
               handler_stack_use(use_tls) / 1024);
        usbip_server_stop();
    }
    closing_note(figures);
    usbip_cleanup();
    return 0;
}
