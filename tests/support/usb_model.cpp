/*
 * Emulates a USB device behind usbfs: ioctls on its device node reach on_ioctl, which answers them
 * from a model_state holding an echo from bulk OUT to bulk IN, injected interrupt reports,
 * generated isochronous packets and a few control requests. A submitted URB ends at once or waits
 * in a pending queue; finish moves it to its file's done queue, a reap takes it from there, and
 * deliver copies the outcome into the client's memory. URB state changes under one mutex and is
 * followed by settle, which updates the node's readiness, wakes waiters and collects blocking
 * reaps that can be answered. The caller then releases the lock and passes those to run_jobs.
 * Signal handlers and client tags share the state, so it can outlive the usb_model handle.
 */
#include "usb_model.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace {

// usbfs speed codes (enum usb_device_speed).
constexpr int kSpeedFull = 2, kSpeedHigh = 3, kSpeedSuper = 5, kSpeedSuperPlus = 6;
// Array sizes and claim masks follow this count, but restart, SETCONFIGURATION and SETINTERFACE
// name interfaces 0 and 1 outright, so a change here has to reach them too.
constexpr int kInterfaces = 2;
constexpr size_t kStoreMax = 4096;
constexpr unsigned kMaxIsoPacketsPerUrb = 128;
// REAP_AFTER_DISCONNECT is a promise that reap keeps: after an unplug, ended URBs can still be
// collected, and ENODEV comes once none is left.
constexpr uint32_t kCaps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                           USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                           USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// What the link speed changes in the descriptors and ioctl answers. The defaults describe high
// speed, so a speed string that shape_of does not list gets them.
struct shape {
    int usbfs_speed = kSpeedHigh;
    uint16_t bcd_usb = 0x0200;
    // As it stands in the device descriptor: a byte count up to high speed, a power-of-two
    // exponent at SuperSpeed.
    uint8_t ep0 = 64;
    uint16_t bulk = 512, iso = 1024;
    uint8_t int_interval = 4;  // 2^(4-1) microframes: 1 ms
    bool super = false;
};

shape shape_of(const std::string &speed) {
    shape s;
    if (speed == "12") {
        s.usbfs_speed = kSpeedFull;
        s.bulk = 64;
        s.iso = 1023;
        // Full speed counts in 1 ms frames, so 1 gives the same period as 4 does at high speed.
        s.int_interval = 1;
    } else if (speed == "5000" || speed == "10000" || speed == "20000") {
        s.usbfs_speed = speed == "5000" ? kSpeedSuper : kSpeedSuperPlus;
        s.bcd_usb = 0x0320;
        s.ep0 = 9;  // 2^9 = 512
        s.bulk = 1024;
        s.super = true;
    }
    return s;
}

// An endpoint exists while its interface is at the listed alternate setting; find_ep applies that
// rule, so the isochronous pair appears at setting 1 of interface 1.
struct ep_info {
    uint8_t addr;
    uint8_t type;  // USBDEVFS_URB_TYPE_*
    int iface, alt;
};
constexpr ep_info kEndpoints[] = {
    {USB_MODEL_EP_BULK_OUT, USBDEVFS_URB_TYPE_BULK, 0, 0},
    {USB_MODEL_EP_BULK_IN, USBDEVFS_URB_TYPE_BULK, 0, 0},
    {USB_MODEL_EP_INT_IN, USBDEVFS_URB_TYPE_INTERRUPT, 0, 0},
    {USB_MODEL_EP_ISO_IN, USBDEVFS_URB_TYPE_ISO, 1, 1},
    {USB_MODEL_EP_ISO_OUT, USBDEVFS_URB_TYPE_ISO, 1, 1},
};

// Keeps the two directions of one endpoint number apart in the 32-entry halt array: 0x01 gives 1,
// 0x81 gives 17.
int halt_index(uint8_t ep) { return (ep & 0x0f) | ((ep & 0x80) ? 16 : 0); }

void le16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

std::vector<uint8_t> device_descriptor(const fake_device &d, const shape &s) {
    std::vector<uint8_t> v = {18, 1};
    le16(v, s.bcd_usb);
    v.insert(v.end(), {0, 0, 0, s.ep0});
    le16(v, d.vid);
    le16(v, d.pid);
    le16(v, d.bcd);
    // The 1, 2, 3 are string indexes into kStrings, and the last 1 is the number of
    // configurations.
    v.insert(v.end(), {1, 2, 3, 1});
    return v;
}

std::vector<uint8_t> config_descriptor(const shape &s) {
    // The two zeros after the type are the total length, filled in at the end once the size is
    // known.
    std::vector<uint8_t> v = {9, 2, 0, 0, kInterfaces, 1, 0, 0x80, 50};
    auto endpoint = [&](uint8_t addr, uint8_t attr, uint16_t maxp, uint8_t interval,
                        uint8_t burst) {
        v.insert(v.end(), {7, 5, addr, attr});
        le16(v, maxp);
        v.push_back(interval);
        // At SuperSpeed an endpoint descriptor must be followed by its companion. The burst field
        // counts packets beyond the first, so 15 means bursts of 16.
        if (s.super) {
            v.insert(v.end(), {6, 0x30, burst, 0});
            le16(v, attr == 2 ? 0 : maxp);  // wBytesPerInterval, periodic endpoints only
        }
    };
    v.insert(v.end(), {9, 4, 0, 0, 3, 0xff, 0, 0, 0});
    endpoint(USB_MODEL_EP_BULK_OUT, 2, s.bulk, 0, s.super ? 15 : 0);
    endpoint(USB_MODEL_EP_BULK_IN, 2, s.bulk, 0, s.super ? 15 : 0);
    endpoint(USB_MODEL_EP_INT_IN, 3, 64, s.int_interval, 0);
    // Setting 0 of interface 1 has no endpoints; a client must select setting 1 before it can
    // stream.
    v.insert(v.end(), {9, 4, 1, 0, 0, 0xff, 0, 0, 0});
    v.insert(v.end(), {9, 4, 1, 1, 2, 0xff, 0, 0, 0});
    endpoint(USB_MODEL_EP_ISO_IN, 5, s.iso, 1, 0);
    endpoint(USB_MODEL_EP_ISO_OUT, 5, s.iso, 1, 0);
    // At high speed this is 9 + 9 + 3*7 + 9 + 9 + 2*7 = 71 bytes; at SuperSpeed the five
    // companions add 30, making 101.
    v[2] = static_cast<uint8_t>(v.size());
    v[3] = static_cast<uint8_t>(v.size() >> 8);
    return v;
}

// Binary device object store: USB 2.0 extension and SuperSpeed capability.
std::vector<uint8_t> bos_descriptor() {
    // The total length of 22 is the 5-byte header plus capabilities of 7 and 10 bytes; the
    // following 2 counts those capabilities. A change to either must keep these in step.
    return {5, 15, 22, 0, 2, 7, 0x10, 2, 0x02, 0, 0, 0, 10, 0x10, 3, 0, 0x0e, 0, 1, 10, 0xff, 0x07};
}

std::vector<uint8_t> string_descriptor(const char *s) {
    // The length is patched last. A character takes two bytes (UTF-16, low byte first), so the
    // nine of MODEL0001 give 2 + 18 = 20.
    std::vector<uint8_t> v = {0, 3};
    for (; *s; s++) le16(v, static_cast<uint8_t>(*s));
    v[0] = static_cast<uint8_t>(v.size());
    return v;
}

const char *const kStrings[] = {nullptr, "Test Devices", "USB Echo Model", "MODEL0001"};

std::string hex(const std::vector<uint8_t> &v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : v) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The fake_device's umockdev text with the model's descriptors and without a
// device node line: the model makes the node itself, before the device
// appears, so that no libusb context can open anything else.
std::string model_text(const fake_device &where, const std::vector<uint8_t> &descriptors,
                       std::string *sysfs_path) {
    std::string in = umockdev_text({where}), out;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t end = in.find('\n', pos);
        // A last line without a newline still has to be taken whole, so its end is set to the
        // final character.
        if (end == std::string::npos) end = in.size() - 1;
        std::string line = in.substr(pos, end + 1 - pos);
        pos = end + 1;
        if (line.rfind("N: ", 0) == 0) continue;
        // The line still carries its newline: dropping the 3-character prefix and that newline
        // leaves size - 4 characters of path.
        if (line.rfind("P: ", 0) == 0) *sysfs_path = "/sys" + line.substr(3, line.size() - 4);
        if (line.rfind("H: descriptors=", 0) == 0)
            line = "H: descriptors=" + hex(descriptors) + "\n";
        out += line;
    }
    return out;
}

struct gobject_unref {
    void operator()(void *p) const {
        if (p) g_object_unref(p);
    }
};
using data_ptr = std::unique_ptr<UMockdevIoctlData, gobject_unref>;

// The client's memory at the pointer stored at `offset` of d, `len` bytes,
// as a local copy that umockdev writes back when the ioctl completes.
data_ptr resolve(UMockdevIoctlData *d, size_t offset, size_t len) {
    // The error text is dropped; a failure shows as null, which the submit, deliver and ioctl
    // paths turn into EFAULT.
    GError *err = nullptr;
    UMockdevIoctlData *r = umockdev_ioctl_data_resolve(d, offset, len, &err);
    if (err) g_error_free(err);
    return data_ptr(r);
}

template <class T>
bool get(const UMockdevIoctlData *d, T &out, size_t offset = 0) {
    // False also for null data, so a caller can pass a failed resolve straight in and test once.
    if (!d || static_cast<size_t>(d->data_len) < offset + sizeof(T)) return false;
    memcpy(&out, d->data + offset, sizeof(T));
    return true;
}

template <class T>
void put(UMockdevIoctlData *d, const T &v, size_t offset = 0) {
    // Does no length check: the caller must already hold at least offset + sizeof(T) resolved
    // bytes.
    memcpy(d->data + offset, &v, sizeof(T));
}

struct client_rec;

// One submitted URB, from submission to reap. A single unique_ptr holds it at a time, in a pending
// queue, a done queue or a parked job, so it can end and be answered just once.
struct urb_rec {
    data_ptr urb;     // the usbdevfs_urb, with its packet descriptors
    data_ptr buffer;  // resolved at submission: control and OUT only
    // A plain pointer: on_client_gone removes a file's pending URBs before its record is
    // destroyed, and the done queue goes with the record.
    client_rec *owner = nullptr;
    unsigned long addr = 0;  // the client's address of the URB, for DISCARDURB
    uint8_t type = 0, ep = 0;
    unsigned flags = 0;
    int length = 0;
    // The outcome, written into the client's URB when it is reaped.
    int status = 0, actual = 0, error_count = 0, start_frame = 0;
    // Kept apart from the client's memory, which is written at reap time, when the client is
    // waiting in the ioctl.
    std::vector<uint8_t> in;  // IN data; isochronous: at the packets' offsets
    std::vector<usbdevfs_iso_packet_desc> packets;
};
using urb_ptr = std::unique_ptr<urb_rec>;

// An open device file. Its record lives until umockdev drops the client,
// which it does once the file is closed; only a waiting blocking reap holds
// a reference to it.
struct client_rec {
    UMockdevIoctlClient *client = nullptr;
    std::deque<urb_ptr> done;  // ended, waiting to be reaped
    // Bit i stands for interface i.
    uint32_t claimed = 0;
    UMockdevIoctlData *parked = nullptr;  // a blocking REAPURB's argument (a reference,
                                          // and one to the client)
};

}  // namespace

struct model_state {
    std::mutex mu;
    std::condition_variable changed;
    UMockdevTestbed *testbed = nullptr;  // a reference, dropped by usb_model_free
    GMainContext *worker = nullptr;      // umockdev's worker thread's context
    std::string sysfs_path, node_path;
    int fifo = -1;
    size_t fifo_size = 0;
    // Remembers what set_ready did last, so that repeated calls with the same answer leave the
    // pipe alone.
    bool fifo_full = false;
    shape speed;
    uint8_t devnum = 0;
    std::vector<uint8_t> device_desc, config_desc;
    std::string initial_driver, driver[kInterfaces];
    bool halted[32] = {};
    std::vector<uint8_t> echo;
    // Bytes before this index have been handed out already. Moving the index avoids shifting the
    // whole vector for each IN URB.
    size_t echo_head = 0;
    std::vector<uint8_t> stored;
    std::deque<std::vector<uint8_t>> reports;
    std::vector<uint8_t> iso_out;
    uint32_t iso_seq = 0, frame = 0;
    // Held by pointer so that urb_rec::owner and references from client_of stay valid when the
    // vector grows.
    std::vector<std::unique_ptr<client_rec>> clients;
    std::deque<urb_ptr> bulk_in, int_in;  // pending IN URBs, oldest first
    usb_model_counters c;
    // With gone the device has left the bus, but ended URBs can still be reaped; with detached the
    // model is being freed, and even a reap gets ENODEV.
    bool gone = false, detached = false;

    // usb_model_free answers every blocking reap, so no record holds a
    // reference here.
    ~model_state() {
        if (worker) g_main_context_unref(worker);
    }
};

struct usb_model {
    std::shared_ptr<model_state> s;
    UMockdevIoctlBase *handler = nullptr;
    std::string devnode;
    gulong ioctl_id = 0, connect_id = 0;
};

namespace {

using state_ptr = std::shared_ptr<model_state>;

// A blocking REAPURB to answer on the worker thread, outside the lock.
struct parked_job {
    state_ptr s;
    UMockdevIoctlClient *client;  // a reference
    UMockdevIoctlData *arg;       // a reference
    urb_ptr urb;                  // null: answer ENODEV
};

void deliver(UMockdevIoctlClient *client, UMockdevIoctlData *arg, urb_rec &r);

gboolean run_parked(gpointer p) {
    auto *job = static_cast<parked_job *>(p);
    // run_jobs sends a job here only if it carries a URB, so the dereference holds.
    deliver(job->client, job->arg, *job->urb);
    return G_SOURCE_REMOVE;
}

void free_parked(gpointer p) {
    auto *job = static_cast<parked_job *>(p);
    g_object_unref(job->arg);
    g_object_unref(job->client);
    delete job;
}

// The pipe behind the device node is full exactly while no URB waits to be
// reaped, so poll() reports the node writable when libusb has work.
void set_ready(model_state &s, bool ready) {
    // Nothing to do when the pipe is already right: ready with room in it, or not ready and full.
    // Equal values of ready and fifo_full mean that it has to change.
    if (s.fifo < 0 || ready != s.fifo_full) return;
    static const uint8_t fill[65536] = {};
    uint8_t sink[4096];
    if (ready) {
        // The descriptor is non-blocking, so the read fails once the pipe is empty and ends the
        // loop.
        while (read(s.fifo, sink, sizeof sink) > 0) {
        }
    } else {
        size_t total = 0;
        while (total < s.fifo_size) {
            ssize_t n = write(s.fifo, fill, std::min(sizeof fill, s.fifo_size - total));
            if (n <= 0) break;
            total += static_cast<size_t>(n);
        }
    }
    s.fifo_full = !ready;
}

// After every change, under the lock: readiness, waiters, and blocking reaps
// that can now be answered (run by the caller once the lock is released).
void settle(model_state &s, const state_ptr &sp, std::vector<parked_job *> &jobs) {
    bool ready = false;
    for (auto &cl : s.clients) {
        // An unplug or a free also releases a waiting reap that has nothing to collect; its job
        // carries no URB and is answered with ENODEV.
        if (cl->parked && (!cl->done.empty() || s.gone || s.detached)) {
            // The job takes over the two references that reap took when it parked the call;
            // free_parked drops them. Clearing parked keeps the same call from being answered
            // twice.
            auto *job = new parked_job{sp, cl->client, cl->parked, nullptr};
            cl->parked = nullptr;
            if (!cl->done.empty()) {
                job->urb = std::move(cl->done.front());
                cl->done.pop_front();
                s.c.urbs_reaped++;
            }
            jobs.push_back(job);
        }
        // Tested after a parked reap has taken its URB, so a URB that is already on its way to a
        // reap does not make the node look ready.
        if (!cl->done.empty()) ready = true;
    }
    set_ready(s, ready);
    s.changed.notify_all();
}

void run_jobs(model_state &s, std::vector<parked_job *> &jobs) {
    for (parked_job *job : jobs) {
        // Delivery resolves and writes client memory, so it is run in the context of umockdev's
        // worker thread, and free_parked follows as the destroy callback. An ENODEV answer carries
        // no data and is completed right here.
        if (job->urb && s.worker) {
            g_main_context_invoke_full(s.worker, G_PRIORITY_DEFAULT, run_parked, job, free_parked);
        } else {
            umockdev_ioctl_client_complete(job->client, -1, ENODEV);
            free_parked(job);
        }
    }
    jobs.clear();
}

client_rec &client_of(model_state &s, UMockdevIoctlClient *client) {
    // The caller holds the lock. An unknown client gets a record here, so an open is counted once
    // whether its connection or an ioctl is seen first.
    for (auto &cl : s.clients)
        if (cl->client == client) return *cl;
    auto cl = std::make_unique<client_rec>();
    cl->client = client;
    s.clients.push_back(std::move(cl));
    s.c.opens++;
    return *s.clients.back();
}

uint32_t claimed_by_any(const model_state &s) {
    uint32_t m = 0;
    for (auto &cl : s.clients) m |= cl->claimed;
    return m;
}

void finish(model_state &s, urb_ptr r) {
    s.c.urbs_completed++;
    // Read before the move below empties r. The caller must run settle afterwards, or neither poll
    // nor a parked reap learns of the ended URB.
    client_rec *owner = r->owner;
    owner->done.push_back(std::move(r));
}

// Ends the pending IN URBs that match with `status` and no data.
template <class Pred>
void kill_pending(model_state &s, int status, Pred match) {
    // Visits the bulk queue and then the interrupt queue, oldest URB first, and asks match once
    // per URB; discard relies on that to stop at its first hit.
    for (std::deque<urb_ptr> *q : {&s.bulk_in, &s.int_in}) {
        for (auto it = q->begin(); it != q->end();) {
            if (!match(**it)) {
                ++it;
                continue;
            }
            urb_ptr r = std::move(*it);
            // erase gives the next position; other iterators into the deque may be invalid after
            // it.
            it = q->erase(it);
            r->status = status;
            r->actual = 0;
            finish(s, std::move(r));
        }
    }
}

void kill_interface(model_state &s, int iface, int status) {
    // Goes by the endpoint's interface alone and ignores the alternate setting, so URBs queued
    // under the old setting are ended as well.
    kill_pending(s, status, [&](const urb_rec &r) {
        for (const ep_info &e : kEndpoints)
            if (e.addr == r.ep) return e.iface == iface;
        return false;
    });
}

size_t echo_size(const model_state &s) { return s.echo.size() - s.echo_head; }

// Hands queued echo bytes to the pending bulk IN URBs, oldest first.
void serve_bulk_in(model_state &s) {
    // The echo is a byte stream without message bounds. With 100 bytes queued and two URBs of 64,
    // the first gets 64 and the second ends short with 36; a third would stay pending.
    while (!s.bulk_in.empty() && echo_size(s) > 0) {
        urb_ptr r = std::move(s.bulk_in.front());
        s.bulk_in.pop_front();
        size_t n = std::min(static_cast<size_t>(r->length), echo_size(s));
        r->in.assign(s.echo.begin() + static_cast<ptrdiff_t>(s.echo_head),
                     s.echo.begin() + static_cast<ptrdiff_t>(s.echo_head + n));
        s.echo_head += n;
        r->actual = static_cast<int>(n);
        // A short read is normally a success; a URB that asked for SHORT_NOT_OK gets -EREMOTEIO,
        // with its bytes still delivered.
        r->status =
            (r->flags & USBDEVFS_URB_SHORT_NOT_OK) && r->actual < r->length ? -EREMOTEIO : 0;
        s.c.bulk_in_bytes += n;
        finish(s, std::move(r));
    }
    // A drained queue is simply cleared. Otherwise the used front is cut off once it passes 1 MiB
    // and half the vector: with 1.5 MiB of 2 MiB used, 0.5 MiB is moved. This bounds both memory
    // and copying.
    if (s.echo_head == s.echo.size()) {
        s.echo.clear();
        s.echo_head = 0;
    } else if (s.echo_head > (1u << 20) && s.echo_head > s.echo.size() / 2) {
        s.echo.erase(s.echo.begin(), s.echo.begin() + static_cast<ptrdiff_t>(s.echo_head));
        s.echo_head = 0;
    }
}

void serve_interrupt(model_state &s) {
    // One report answers one URB, unlike the echo. Reports without a URB wait in the queue for the
    // next submission.
    while (!s.int_in.empty() && !s.reports.empty()) {
        urb_ptr r = std::move(s.int_in.front());
        s.int_in.pop_front();
        std::vector<uint8_t> rep = std::move(s.reports.front());
        s.reports.pop_front();
        size_t n = std::min(rep.size(), static_cast<size_t>(r->length));
        r->in.assign(rep.begin(), rep.begin() + static_cast<ptrdiff_t>(n));
        r->actual = static_cast<int>(n);
        // A report longer than the URB is cut to fit and ends as an overflow; the rest of it is
        // lost.
        r->status = rep.size() > n ? -EOVERFLOW : 0;
        finish(s, std::move(r));
    }
}

const ep_info *find_ep(const model_state &s, uint8_t addr) {
    // An unconfigured device has no endpoint besides 0, so submissions fail with ENOENT until a
    // configuration is set.
    if (s.c.configuration == 0) return nullptr;
    for (const ep_info &e : kEndpoints)
        if (e.addr == addr && s.c.alt_setting[e.iface] == e.alt) return &e;
    return nullptr;
}

// Claims for this file an interface nobody holds (0 or errno).
int claim(model_state &s, client_rec &cl, unsigned iface) {
    if (s.c.configuration == 0 || iface >= kInterfaces) return ENOENT;
    uint32_t bit = 1u << iface;
    // Claiming twice from one file succeeds. submit and several ioctls rely on this, since they
    // claim the interface implicitly before they use it.
    if (cl.claimed & bit) return 0;
    // Another file's claim and a bound kernel driver both stand in the way; the driver has to be
    // detached first.
    if ((claimed_by_any(s) & bit) || !s.driver[iface].empty()) return EBUSY;
    cl.claimed |= bit;
    return 0;
}

// Releases a claim; pending URBs on the interface end as killed.
void release(model_state &s, client_rec &cl, unsigned iface) {
    cl.claimed &= ~(1u << iface);
    // Limited to this file's own URBs, so a release leaves those of other open files pending.
    kill_pending(s, -ENOENT, [&](const urb_rec &r) {
        if (r.owner != &cl) return false;
        for (const ep_info &e : kEndpoints)
            if (e.addr == r.ep) return e.iface == static_cast<int>(iface);
        return false;
    });
}

// The state a reset or a new configuration leaves.
void restart(model_state &s, int configuration) {
    // Comes first so that waiting URBs end before the state they were queued under changes. Claims
    // are not touched here: SETCONFIGURATION refuses to run while one exists, and RESET clears
    // them itself.
    kill_pending(s, -ESHUTDOWN, [](const urb_rec &) { return true; });
    memset(s.halted, 0, sizeof s.halted);
    s.c.alt_setting[0] = s.c.alt_setting[1] = 0;
    s.iso_seq = 0;
    s.c.configuration = configuration;
    // A configured device gets its kernel driver back on both interfaces. RESET overwrites this
    // with the drivers it kept.
    for (std::string &d : s.driver) d = configuration ? s.initial_driver : "";
}

// A request on endpoint 0: 0 or -EPIPE; `in` gets the IN data stage.
int control(model_state &s, const uint8_t setup[8], const uint8_t *out, size_t out_len,
            std::vector<uint8_t> &in) {
    // Serves both control URBs and the CONTROL ioctl, with the lock held. The plain SET and CLEAR
    // requests succeed without effect here; configuration, alternate settings and halts change
    // through their own ioctls.
    uint8_t type = setup[0], req = setup[1];
    // Setup words are little-endian, and the shift binds tighter than the OR: bytes 0x00, 0x01
    // give 0x0100, which asks for descriptor type 1, index 0.
    uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    uint16_t index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
    uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    s.c.control_requests++;
    memcpy(s.c.last_setup, setup, 8);
    in.clear();
    if (type == 0x80 && req == 6) {  // GET_DESCRIPTOR
        uint8_t dtype = static_cast<uint8_t>(value >> 8), di = static_cast<uint8_t>(value);
        if (dtype == 1 && di == 0) {
            in = s.device_desc;
        } else if (dtype == 2 && di == 0) {
            in = s.config_desc;
        } else if (dtype == 3 && di == 0) {
            in = {4, 3, 0x09, 0x04};
        } else if (dtype == 3 && di < sizeof kStrings / sizeof kStrings[0]) {
            in = string_descriptor(kStrings[di]);
        } else if (dtype == 15 && di == 0 && s.speed.super) {
            in = bos_descriptor();
        } else {
            return -EPIPE;
        }
    } else if (type == 0x80 && req == 0) {  // GET_STATUS, device
        in = {0, 0};
    } else if (type == 0x81 && req == 0) {  // GET_STATUS, interface
        in = {0, 0};
    } else if (type == 0x82 && req == 0) {  // GET_STATUS, endpoint: halt bit
        in = {static_cast<uint8_t>(s.halted[halt_index(static_cast<uint8_t>(index))]), 0};
    } else if (type == 0x80 && req == 8) {  // GET_CONFIGURATION
        in = {static_cast<uint8_t>(s.c.configuration)};
    } else if (type == 0x81 && req == 10) {  // GET_INTERFACE
        if (index >= kInterfaces) return -EPIPE;
        in = {s.c.alt_setting[index]};
    } else if ((type & 0x80) == 0 && (type & 0x60) == 0 &&
               (req == 1 || req == 3 || req == 9 || req == 11)) {
        // CLEAR_FEATURE, SET_FEATURE, SET_CONFIGURATION, SET_INTERFACE.
    } else if (type == 0xc0 && req == USB_MODEL_REQ_PING) {
        in = {setup[2], setup[3], setup[4], setup[5], 0xa5, 0x5a, 0xc3, 0x3c};
    } else if (type == 0x40 && req == USB_MODEL_REQ_STORE) {
        // Too much data stalls the request and leaves the previously stored bytes in place.
        if (out_len > kStoreMax) return -EPIPE;
        s.stored.assign(out, out + out_len);
    } else if (type == 0xc0 && req == USB_MODEL_REQ_STORE) {
        in = s.stored;
    } else {
        return -EPIPE;
    }
    // The host may ask for less than there is: 9 bytes of a 71-byte configuration return just its
    // header, whose length field tells how much to ask for next.
    if (in.size() > length) in.resize(length);
    return 0;
}

// How a handler hands its result to on_ioctl: with answered false, on_ioctl completes the call
// with ret and err; with it true, deliver or a parked job does, and a second completion must not
// follow.
struct reply {
    long ret = 0;
    int err = 0;
    bool answered = false;  // completed already (or later, for a blocking reap)
};
reply fail(int e) { return {-1, e, false}; }
reply done_later() { return {0, 0, true}; }

unsigned long arg_address(UMockdevIoctlData *arg) {
    // The argument holds the client's pointer itself. An unreadable argument gives 0.
    unsigned long a = 0;
    get(arg, a);
    return a;
}

reply submit(model_state &s, const state_ptr &sp, UMockdevIoctlClient *client,
             UMockdevIoctlData *arg, std::vector<parked_job *> &jobs) {
    // Taken before the resolve, because it is needed again for the longer isochronous resolve and
    // later identifies the URB to DISCARDURB.
    unsigned long addr = arg_address(arg);
    data_ptr u = resolve(arg, 0, sizeof(usbdevfs_urb));
    usbdevfs_urb h;
    if (!get(u.get(), h)) return fail(EFAULT);
    unsigned npackets = 0;
    if (h.type == USBDEVFS_URB_TYPE_ISO) {
        // Checked before the count sizes the second resolve, which keeps that multiplication
        // small.
        if (h.number_of_packets < 1 ||
            static_cast<unsigned>(h.number_of_packets) > kMaxIsoPacketsPerUrb)
            return fail(EINVAL);
        npackets = static_cast<unsigned>(h.number_of_packets);
        // The packet descriptors follow the URB: resolve it again, longer.
        u.reset();
        // The first, shorter view is dropped, and the client's address is put back into the
        // argument so that the longer resolve starts from the client's own pointer.
        umockdev_ioctl_data_reload(arg, nullptr);
        put(arg, addr);
        u = resolve(arg, 0, sizeof(usbdevfs_urb) + npackets * sizeof(usbdevfs_iso_packet_desc));
        // Read again from the new view, which is the one that deliver will write to.
        if (!get(u.get(), h)) return fail(EFAULT);
    }
    // Has to come before the casts to size_t, where a negative length would become a huge one.
    if (h.buffer_length < 0) return fail(EINVAL);
    bool in = h.endpoint & 0x80;
    data_ptr buf;
    // A control buffer starts with the 8 setup bytes, so it is fetched now in both directions. OUT
    // data is needed now as well; the buffer of another IN URB is resolved in deliver.
    if (h.type == USBDEVFS_URB_TYPE_CONTROL) {
        if (h.buffer_length < 8) return fail(EINVAL);
        buf =
            resolve(u.get(), offsetof(usbdevfs_urb, buffer), static_cast<size_t>(h.buffer_length));
        if (!buf) return fail(EFAULT);
    } else if (!in && h.buffer_length > 0) {
        buf =
            resolve(u.get(), offsetof(usbdevfs_urb, buffer), static_cast<size_t>(h.buffer_length));
        if (!buf) return fail(EFAULT);
    }

    auto r = std::make_unique<urb_rec>();
    r->addr = addr;
    r->type = h.type;
    r->ep = h.endpoint;
    r->flags = h.flags;
    r->length = h.buffer_length;
    for (unsigned i = 0; i < npackets; i++) {
        usbdevfs_iso_packet_desc d;
        get(u.get(), d, sizeof(usbdevfs_urb) + i * sizeof d);
        r->packets.push_back(d);
    }
    r->urb = std::move(u);
    r->buffer = std::move(buf);

    // Client memory has been fetched by this point; the lock covers just the model's own state.
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.gone || s.detached) return fail(ENODEV);
    client_rec &cl = client_of(s, client);
    r->owner = &cl;

    if (h.type == USBDEVFS_URB_TYPE_CONTROL) {
        if ((h.endpoint & 0x7f) != 0) return fail(ENOENT);
        uint8_t setup[8];
        memcpy(setup, r->buffer->data, 8);
        size_t wlength = static_cast<size_t>(setup[6] | setup[7] << 8);
        // The data stage must fit behind the setup bytes: an 18-byte descriptor needs a
        // buffer_length of at least 26.
        if (wlength > static_cast<size_t>(h.buffer_length) - 8) return fail(EINVAL);
        bool out_stage = (setup[0] & 0x80) == 0;
        r->status = control(s, setup, r->buffer->data + 8, out_stage ? wlength : 0, r->in);
        // Counts the data stage alone, without the 8 setup bytes, and is 0 for a stall.
        r->actual = r->status   ? 0
                    : out_stage ? static_cast<int>(wlength)
                                : static_cast<int>(r->in.size());
        if (r->status) r->in.clear();
        s.c.urbs_submitted++;
        finish(s, std::move(r));
        settle(s, sp, jobs);
        // The ioctl succeeds even if the request stalled; the client finds -EPIPE in the URB's
        // status when it reaps it.
        return {};
    }

    const ep_info *ep = find_ep(s, h.endpoint);
    if (!ep) return fail(ENOENT);
    // A bulk URB is accepted on an interrupt endpoint too; other mismatches are refused.
    bool type_ok = ep->type == h.type ||
                   (h.type == USBDEVFS_URB_TYPE_BULK && ep->type == USBDEVFS_URB_TYPE_INTERRUPT);
    if (!type_ok) return fail(EINVAL);
    // A transfer on an interface nobody holds claims it for this file, and fails with EBUSY if
    // another file or a driver has it.
    if (int e = claim(s, cl, static_cast<unsigned>(ep->iface))) return fail(e);

    if (ep->type == USBDEVFS_URB_TYPE_ISO) {
        unsigned total = 0;
        for (const usbdevfs_iso_packet_desc &d : r->packets) {
            // Packets are checked before anything is produced or stored, so a refused URB leaves
            // iso_seq and iso_out unchanged.
            if (d.length > s.speed.iso) return fail(EMSGSIZE);
            total += d.length;
        }
        if (total > static_cast<unsigned>(r->length)) return fail(EINVAL);
        if (in) r->in.assign(static_cast<size_t>(r->length), 0);
        // A packet starts at the sum of the requested lengths before it, not of the actual ones:
        // with three of 100 bytes, the third starts at 200 even if the second came short.
        unsigned offset = 0;
        for (usbdevfs_iso_packet_desc &d : r->packets) {
            if (in) {
                usb_model_iso_packet p = usb_model_iso_in_packet(s.iso_seq, d.length);
                for (unsigned i = 0; i < p.actual; i++)
                    r->in[offset + i] = usb_model_iso_in_byte(s.iso_seq, i);
                d.actual_length = p.actual;
                d.status = static_cast<unsigned>(p.status);
                if (p.status) r->error_count++;
                // Runs on across URBs, so the sequence of full, short and lost packets does not
                // depend on how the client groups them.
                s.iso_seq++;
            } else {
                // A zero-length URB has no buffer.
                if (d.length > 0)
                    s.iso_out.insert(s.iso_out.end(), r->buffer->data + offset,
                                     r->buffer->data + offset + d.length);
                d.actual_length = d.length;
                d.status = 0;
            }
            r->actual += static_cast<int>(d.actual_length);
            offset += d.length;
        }
        // The frame number advances by one per packet, so back-to-back URBs report adjoining
        // frames.
        r->start_frame = static_cast<int>(s.frame);
        s.frame += static_cast<uint32_t>(r->packets.size());
        s.c.urbs_submitted++;
        finish(s, std::move(r));
        settle(s, sp, jobs);
        return {};
    }

    s.c.urbs_submitted++;
    // A halted endpoint still accepts the URB and ends it with -EPIPE, so the client learns of the
    // halt when it reaps.
    if (s.halted[halt_index(h.endpoint)]) {
        r->status = -EPIPE;
        finish(s, std::move(r));
    } else if (!in) {  // the echo's OUT endpoint
        if (r->length > 0)
            s.echo.insert(s.echo.end(), r->buffer->data, r->buffer->data + r->length);
        s.c.bulk_out_bytes += static_cast<uint64_t>(r->length);
        r->actual = r->length;
        finish(s, std::move(r));
        // The bytes just queued may complete IN URBs that were already waiting.
        serve_bulk_in(s);
    } else if (r->length == 0) {
        // Without room for data there is nothing to wait for, so the URB ends at once with status
        // 0 and leaves the queues alone.
        finish(s, std::move(r));
    } else if (h.endpoint == USB_MODEL_EP_BULK_IN) {
        s.bulk_in.push_back(std::move(r));
        serve_bulk_in(s);
    } else {
        s.int_in.push_back(std::move(r));
        serve_interrupt(s);
    }
    settle(s, sp, jobs);
    return {};
}

// Writes an ended URB back into the client and answers its reap. Runs on the
// worker thread while the client waits in that reap.
void deliver(UMockdevIoctlClient *client, UMockdevIoctlData *arg, urb_rec &r) {
    usbdevfs_urb h;
    get(r.urb.get(), h);
    // Only the outcome fields change; the rest of the header goes back as the client wrote it.
    h.status = r.status;
    h.actual_length = r.actual;
    h.error_count = r.error_count;
    if (r.type == USBDEVFS_URB_TYPE_ISO) h.start_frame = r.start_frame;
    put(r.urb.get(), h);
    for (size_t i = 0; i < r.packets.size(); i++)
        put(r.urb.get(), r.packets[i], sizeof(usbdevfs_urb) + i * sizeof(usbdevfs_iso_packet_desc));
    if (!r.in.empty()) {
        if (r.type == USBDEVFS_URB_TYPE_CONTROL) {
            // The control buffer from submission is reused; the data stage goes behind the setup
            // bytes.
            memcpy(r.buffer->data + 8, r.in.data(), r.in.size());
        } else {
            // Just the bytes that were received are resolved, so the client's buffer beyond them
            // stays as it was.
            data_ptr b = resolve(r.urb.get(), offsetof(usbdevfs_urb, buffer), r.in.size());
            if (!b) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return;
            }
            if (r.type == USBDEVFS_URB_TYPE_ISO) {
                size_t offset = 0;
                for (const usbdevfs_iso_packet_desc &d : r.packets) {
                    // Copies what arrived in the packet and steps on by its requested length; the
                    // gap after a short packet keeps the client's own bytes.
                    memcpy(b->data + offset, r.in.data() + offset, d.actual_length);
                    offset += d.length;
                }
            } else {
                memcpy(b->data, r.in.data(), r.in.size());
            }
        }
    }
    data_ptr slot = resolve(arg, 0, sizeof(void *));
    if (!slot) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    // A reap hands back the address of the client's URB through the pointer it passed in.
    umockdev_ioctl_data_set_ptr(slot.get(), 0, r.urb.get());
    // Must come last: completion lets the client run on, and by then its URB and buffer have to be
    // filled.
    umockdev_ioctl_client_complete(client, 0, 0);
}

reply reap(model_state &s, const state_ptr &sp, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
           bool block, std::vector<parked_job *> &jobs) {
    urb_ptr r;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (s.detached) return fail(ENODEV);
        client_rec &cl = client_of(s, client);
        // The done queue is looked at before gone, so URBs ended by an unplug can still be
        // collected before ENODEV is returned.
        if (cl.done.empty()) {
            if (s.gone) return fail(ENODEV);
            if (!block) return fail(EAGAIN);
            // The call stays open after this function returns, so the client and the argument are
            // referenced until free_parked runs.
            g_object_ref(client);
            cl.parked = static_cast<UMockdevIoctlData *>(g_object_ref(arg));
            // The number of waiting reaps is part of the counters, so usb_model_wait has to look
            // again.
            s.changed.notify_all();
            return done_later();
        }
        r = std::move(cl.done.front());
        cl.done.pop_front();
        s.c.urbs_reaped++;
        // Taking the last ended URB must make the node unready again.
        settle(s, sp, jobs);
    }
    deliver(client, arg, *r);
    return done_later();
}

reply discard(model_state &s, const state_ptr &sp, UMockdevIoctlClient *client,
              UMockdevIoctlData *arg, std::vector<parked_job *> &jobs) {
    unsigned long addr = arg_address(arg);
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.gone || s.detached) return fail(ENODEV);
    client_rec &cl = client_of(s, client);
    bool found = false;
    // Ends at most one URB, the first pending one of this file at that address. One that has
    // already ended is not found and gives EINVAL. The discarded URB still has to be reaped, with
    // status -ENOENT.
    kill_pending(s, -ENOENT, [&](const urb_rec &r) {
        bool hit = !found && r.owner == &cl && r.addr == addr;
        found = found || hit;
        return hit;
    });
    if (!found) return fail(EINVAL);
    s.c.urbs_discarded++;
    settle(s, sp, jobs);
    return {};
}

void update_config_attribute(model_state &s) {
    // The testbed is null once usb_model_free has let go of it. An unconfigured device shows an
    // empty value.
    if (s.testbed)
        umockdev_testbed_set_attribute(s.testbed, s.sysfs_path.c_str(), "bConfigurationValue",
                                       s.c.configuration ? "1" : "");
}

// Every other request; `arg` already resolved where the request has a struct.
reply other(model_state &s, const state_ptr &sp, UMockdevIoctlClient *client, unsigned long req,
            UMockdevIoctlData *arg, std::vector<parked_job *> &jobs) {
    // The request's argument struct, when it has one.
    size_t argsize = 0;
    // Sizes come first so that the struct can be resolved before the lock is taken. An unknown
    // request leaves here with ENOTTY; RESET and GET_SPEED have no struct.
    switch (req) {
        case USBDEVFS_CONTROL: argsize = sizeof(usbdevfs_ctrltransfer); break;
        case USBDEVFS_GET_CAPABILITIES: argsize = sizeof(uint32_t); break;
        case USBDEVFS_CONNECTINFO: argsize = sizeof(usbdevfs_connectinfo); break;
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: argsize = sizeof(unsigned int); break;
        case USBDEVFS_SETINTERFACE: argsize = sizeof(usbdevfs_setinterface); break;
        case USBDEVFS_DISCONNECT_CLAIM: argsize = sizeof(usbdevfs_disconnect_claim); break;
        case USBDEVFS_GETDRIVER: argsize = sizeof(usbdevfs_getdriver); break;
        case USBDEVFS_IOCTL: argsize = sizeof(usbdevfs_ioctl); break;
        case USBDEVFS_RESET:
        case USBDEVFS_GET_SPEED: break;
        default: return fail(ENOTTY);
    }
    data_ptr a;
    if (argsize) {
        a = resolve(arg, 0, argsize);
        if (!a) return fail(EFAULT);
    }
    unsigned int uval = 0;
    if (argsize == sizeof uval) get(a.get(), uval);
    data_ptr ctrl_data;
    usbdevfs_ctrltransfer ct{};
    if (req == USBDEVFS_CONTROL) {
        get(a.get(), ct);
        // A request without a data stage has no buffer to resolve.
        if (ct.wLength) {
            ctrl_data = resolve(a.get(), offsetof(usbdevfs_ctrltransfer, data), ct.wLength);
            if (!ctrl_data) return fail(EFAULT);
        }
    }

    std::lock_guard<std::mutex> lk(s.mu);
    if (s.gone || s.detached) return fail(ENODEV);
    client_rec &cl = client_of(s, client);
    reply out;
    switch (req) {
        case USBDEVFS_CONTROL: {
            // Rebuilds the 8 bytes in wire order, so that the ioctl and a control URB go through
            // the same code.
            uint8_t setup[8] = {ct.bRequestType,
                                ct.bRequest,
                                static_cast<uint8_t>(ct.wValue),
                                static_cast<uint8_t>(ct.wValue >> 8),
                                static_cast<uint8_t>(ct.wIndex),
                                static_cast<uint8_t>(ct.wIndex >> 8),
                                static_cast<uint8_t>(ct.wLength),
                                static_cast<uint8_t>(ct.wLength >> 8)};
            bool out_stage = (ct.bRequestType & 0x80) == 0;
            std::vector<uint8_t> data;
            const uint8_t *od = ctrl_data ? ctrl_data->data : nullptr;
            // Unlike a URB, this synchronous call reports a stall as its own error.
            if (control(s, setup, od, out_stage ? ct.wLength : 0, data)) return fail(EPIPE);
            // The copy fits because control has already cut the data to wLength.
            if (!out_stage && !data.empty()) memcpy(ctrl_data->data, data.data(), data.size());
            out.ret = out_stage ? ct.wLength : static_cast<long>(data.size());
            break;
        }
        case USBDEVFS_GET_CAPABILITIES: put(a.get(), kCaps); break;
        case USBDEVFS_CONNECTINFO: {
            usbdevfs_connectinfo ci{};
            ci.devnum = s.devnum;
            ci.slow = 0;
            put(a.get(), ci);
            break;
        }
        case USBDEVFS_GET_SPEED: out.ret = s.speed.usbfs_speed; break;
        case USBDEVFS_CLAIMINTERFACE:
            if (int e = claim(s, cl, uval)) return fail(e);
            s.c.claims++;
            break;
        case USBDEVFS_RELEASEINTERFACE:
            if (uval >= kInterfaces || !(cl.claimed & (1u << uval))) return fail(EINVAL);
            release(s, cl, uval);
            s.c.releases++;
            break;
        case USBDEVFS_DISCONNECT_CLAIM: {
            usbdevfs_disconnect_claim dc;
            get(a.get(), dc);
            // The name comes from the client and need not be terminated; the comparisons below
            // need it to be.
            dc.driver[sizeof dc.driver - 1] = 0;
            if (s.c.configuration == 0 || dc.interface >= kInterfaces) return fail(EINVAL);
            // A claim by an open file counts as a driver named usbfs, so the client's conditions
            // can name it like a kernel driver.
            bool by_usbfs = claimed_by_any(s) & (1u << dc.interface);
            std::string current = by_usbfs ? "usbfs" : s.driver[dc.interface];
            if (!current.empty()) {
                if ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && current != dc.driver)
                    return fail(EBUSY);
                if ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && current == dc.driver)
                    return fail(EBUSY);
                // The claim is taken away from whichever file holds it, this one included, and its
                // pending URBs end. A kernel driver is unbound instead.
                if (by_usbfs) {
                    for (auto &other : s.clients)
                        if (other->claimed & (1u << dc.interface)) release(s, *other, dc.interface);
                } else {
                    s.driver[dc.interface].clear();
                    s.c.driver_detaches++;
                }
            }
            if (int e = claim(s, cl, dc.interface)) return fail(e);
            s.c.claims++;
            break;
        }
        case USBDEVFS_SETINTERFACE: {
            usbdevfs_setinterface si;
            get(a.get(), si);
            // Comes first because it also checks the interface number, which indexes alt_setting
            // below.
            if (int e = claim(s, cl, si.interface)) return fail(e);
            if (si.altsetting > (si.interface == 1 ? 1u : 0u)) return fail(EINVAL);
            // Selecting a setting, even the current one, ends pending URBs on the interface and
            // clears its halts.
            kill_interface(s, static_cast<int>(si.interface), -ESHUTDOWN);
            for (const ep_info &e : kEndpoints)
                if (e.iface == static_cast<int>(si.interface)) s.halted[halt_index(e.addr)] = false;
            s.c.alt_setting[si.interface] = static_cast<uint8_t>(si.altsetting);
            if (si.interface == 1) s.iso_seq = 0;
            s.c.set_interface_calls++;
            break;
        }
        case USBDEVFS_SETCONFIGURATION: {
            int value = static_cast<int>(uval);
            // Both 0 and -1 leave the device unconfigured.
            if (value != 0 && value != -1 && value != 1) return fail(EINVAL);
            if (claimed_by_any(s) || !s.driver[0].empty() || !s.driver[1].empty())
                return fail(EBUSY);
            restart(s, value == 1 ? 1 : 0);
            update_config_attribute(s);
            s.c.set_configuration_calls++;
            break;
        }
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: {
            const ep_info *ep = find_ep(s, static_cast<uint8_t>(uval));
            // find_ep received just the low byte, so the full value is checked too: 0x181 would
            // otherwise pass as 0x81.
            if (!ep || uval > 0xff) return fail(ENOENT);
            if (int e = claim(s, cl, static_cast<unsigned>(ep->iface))) return fail(e);
            // RESETEP shares the checks but leaves the halt in place.
            if (req == USBDEVFS_CLEAR_HALT) {
                s.halted[halt_index(ep->addr)] = false;
                s.c.clear_halts++;
                s.c.last_clear_halt = ep->addr;
            }
            break;
        }
        case USBDEVFS_RESET: {
            // The kernel keeps an interface's driver across a reset, and
            // rebinds one it had to unbind (usbfs): a kernel driver then
            // probes an interface that was claimed. An unbound one stays so.
            const uint32_t was_claimed = claimed_by_any(s);
            std::string kept[kInterfaces];
            for (unsigned i = 0; i < kInterfaces; i++)
                kept[i] = (was_claimed & (1u << i)) ? s.initial_driver : s.driver[i];
            restart(s, s.c.configuration);
            for (unsigned i = 0; i < kInterfaces; i++) s.driver[i] = kept[i];
            s.echo.clear();
            s.echo_head = 0;
            s.reports.clear();
            // After a reset no file holds a claim, so a client has to claim its interfaces again.
            // Stored control data and recorded isochronous output survive.
            for (auto &other : s.clients) other->claimed = 0;
            s.c.resets++;
            break;
        }
        case USBDEVFS_GETDRIVER: {
            usbdevfs_getdriver gd;
            get(a.get(), gd);
            if (s.c.configuration == 0 || gd.interface >= kInterfaces) return fail(ENODATA);
            std::string name =
                (claimed_by_any(s) & (1u << gd.interface)) ? "usbfs" : s.driver[gd.interface];
            if (name.empty()) return fail(ENODATA);
            snprintf(gd.driver, sizeof gd.driver, "%s", name.c_str());
            put(a.get(), gd);
            break;
        }
        case USBDEVFS_IOCTL: {
            usbdevfs_ioctl io;
            get(a.get(), io);
            if (s.c.configuration == 0 || io.ifno < 0 || io.ifno >= kInterfaces)
                return fail(EINVAL);
            unsigned iface = static_cast<unsigned>(io.ifno);
            uint32_t bit = 1u << iface;
            // Going through unsigned keeps a code with its top bit set from being sign-extended
            // before it is compared with the request constant.
            if (static_cast<unsigned long>(static_cast<unsigned>(io.ioctl_code)) ==
                USBDEVFS_DISCONNECT) {
                if (claimed_by_any(s) & bit) {
                    for (auto &other : s.clients)
                        if (other->claimed & bit) release(s, *other, iface);
                } else if (!s.driver[iface].empty()) {
                    s.driver[iface].clear();
                    s.c.driver_detaches++;
                } else {
                    return fail(ENODATA);
                }
            } else if (static_cast<unsigned long>(static_cast<unsigned>(io.ioctl_code)) ==
                       USBDEVFS_CONNECT) {
                // 1: a driver was bound; 0: none matched (or one is bound).
                if (!(claimed_by_any(s) & bit) && s.driver[iface].empty() &&
                    !s.initial_driver.empty()) {
                    s.driver[iface] = s.initial_driver;
                    s.c.driver_attaches++;
                    out.ret = 1;
                }
            } else {
                return fail(ENOTTY);
            }
            break;
        }
    }
    // Successful requests end here because several of them may have ended pending URBs.
    settle(s, sp, jobs);
    return out;
}

// A signal handler owns a state_ptr on the heap as its user data; drop_state deletes it when the
// handler goes.
state_ptr &state_of(gpointer data) { return *static_cast<state_ptr *>(data); }

void drop_state(gpointer data, GClosure *) { delete static_cast<state_ptr *>(data); }

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
    // A copy, so the state stays alive for the whole call.
    state_ptr sp = state_of(data);
    model_state &s = *sp;
    unsigned long req = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    std::vector<parked_job *> jobs;
    reply r;
    switch (req) {
        case USBDEVFS_SUBMITURB: r = submit(s, sp, client, arg, jobs); break;
        case USBDEVFS_REAPURB: r = reap(s, sp, client, arg, true, jobs); break;
        case USBDEVFS_REAPURBNDELAY: r = reap(s, sp, client, arg, false, jobs); break;
        case USBDEVFS_DISCARDURB: r = discard(s, sp, client, arg, jobs); break;
        default: r = other(s, sp, client, req, arg, jobs); break;
    }
    if (!r.answered) umockdev_ioctl_client_complete(client, r.ret, r.err);
    // Runs after the handler has released the lock, since completing a parked reap can lead
    // straight into more model code.
    run_jobs(s, jobs);
    return TRUE;
}

// Tags a client so that the model hears when umockdev drops it.
struct client_tag {
    state_ptr s;
    UMockdevIoctlClient *client;
};

// A closed device file: its URBs go, its claims are released.
void on_client_gone(gpointer data) {
    std::unique_ptr<client_tag> tag(static_cast<client_tag *>(data));
    model_state &s = *tag->s;
    std::vector<parked_job *> jobs;
    // Declared outside the locked block so that the record and its ended URBs are destroyed after
    // the lock is released.
    std::unique_ptr<client_rec> gone;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        for (auto it = s.clients.begin(); it != s.clients.end(); ++it) {
            if ((*it)->client != tag->client) continue;
            gone = std::move(*it);
            s.clients.erase(it);
            break;
        }
        // A client that connected while the model was being freed, or was removed earlier, has no
        // record to clean up.
        if (!gone) return;
        // Must happen before the record dies, as these URBs point to it. They are dropped without
        // a result and do not count as completed.
        for (std::deque<urb_ptr> *q : {&s.bulk_in, &s.int_in})
            for (auto it = q->begin(); it != q->end();)
                it = (*it)->owner == gone.get() ? q->erase(it) : it + 1;
        s.c.closes++;
        settle(s, tag->s, jobs);
    }
    run_jobs(s, jobs);
}

void on_client_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
    state_ptr sp = state_of(data);
    {
        std::lock_guard<std::mutex> lk(sp->mu);
        // This signal arrives on umockdev's worker thread, so its default context is the one that
        // run_jobs needs later.
        if (!sp->worker) sp->worker = g_main_context_ref_thread_default();
        if (sp->detached) return;
        client_of(*sp, client);
    }
    // The tag is freed when the client object is finalized, and that is how the model learns of
    // the close.
    g_object_set_data_full(G_OBJECT(client), "usb-model", new client_tag{sp, client},
                           on_client_gone);
}

// The state part of unplugging, under the lock.
void unplug_locked(model_state &s) {
    s.gone = true;
    // The ended URBs move to the done queues and stay there for the clients to reap.
    kill_pending(s, -ESHUTDOWN, [](const urb_rec &) { return true; });
    s.echo.clear();
    s.echo_head = 0;
    s.c.unplugged = true;
}

void leave_bus(model_state &s) {
    UMockdevTestbed *tb;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        tb = s.testbed;
    }
    if (!tb) return;
    // The removal is announced while the sysfs entry still exists; the entry and the node go
    // afterwards.
    umockdev_testbed_uevent(tb, s.sysfs_path.c_str(), "remove");
    umockdev_testbed_remove_device(tb, s.sysfs_path.c_str());
    unlink(s.node_path.c_str());
}

}  // namespace

usb_model_iso_packet usb_model_iso_in_packet(uint32_t n, unsigned requested) {
    // Tested first because 7 also satisfies n % 4 == 3. For 1024 requested bytes, packets 0 to 7
    // carry 1024, 1024, 1024, 512, 1024, 1024, 1024 and 0, and then the pattern repeats.
    if (n % 8 == 7) return {-EXDEV, 0};
    if (n % 4 == 3) return {0, requested / 2};
    return {0, requested};
}

usb_model *usb_model_plug(fake_usb_bus &bus, const usb_model_config &config) {
    if (!bus.ok()) return nullptr;
    auto *tb = static_cast<UMockdevTestbed *>(bus.testbed);
    auto s = std::make_shared<model_state>();
    s->speed = shape_of(config.where.speed);
    s->devnum = static_cast<uint8_t>(config.where.devnum);
    s->device_desc = device_descriptor(config.where, s->speed);
    s->config_desc = config_descriptor(s->speed);
    s->initial_driver = config.kernel_driver;
    s->c.configuration = config.where.active_config ? 1 : 0;
    for (std::string &d : s->driver) d = s->c.configuration ? s->initial_driver : "";

    // The sysfs descriptors attribute holds the device descriptor followed by the configuration,
    // the same bytes that GET_DESCRIPTOR returns.
    std::vector<uint8_t> descriptors = s->device_desc;
    descriptors.insert(descriptors.end(), s->config_desc.begin(), s->config_desc.end());
    std::string text = model_text(config.where, descriptors, &s->sysfs_path);

    auto *m = new usb_model;
    m->s = s;
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", config.where.bus, config.where.devnum);
    m->devnode = node;
    gchar *root = umockdev_testbed_get_root_dir(tb);
    // The node lives under the testbed's root, while devnode keeps the path as the client sees it.
    s->node_path = std::string(root) + node;
    g_free(root);

    // The node is a FIFO the model keeps full while nothing can be reaped.
    std::string dir = s->node_path.substr(0, s->node_path.rfind('/'));
    // Opening for both reading and writing keeps both pipe ends alive, so the open does not wait
    // for a peer; non-blocking mode is what ends the loops in set_ready.
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0 || mkfifo(s->node_path.c_str(), 0666) != 0 ||
        (s->fifo = open(s->node_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
        fprintf(stderr, "usb_model: cannot make %s: %s\n", s->node_path.c_str(), strerror(errno));
        unlink(s->node_path.c_str());
        delete m;
        return nullptr;
    }
    // A small pipe is cheap to fill and drain on each change of readiness. The kernel may round
    // the size up, so the size it reports is the one used.
    int size = fcntl(s->fifo, F_SETPIPE_SZ, 4096);
    if (size <= 0) size = fcntl(s->fifo, F_GETPIPE_SZ);
    s->fifo_size = size > 0 ? static_cast<size_t>(size) : 65536;
    // The new pipe is empty, which means ready; the call below fills it because no URB can be
    // reaped yet.
    s->fifo_full = false;
    set_ready(*s, false);

    m->handler = umockdev_ioctl_base_new();
    m->ioctl_id = g_signal_connect_data(m->handler, "handle-ioctl", G_CALLBACK(on_ioctl),
                                        new state_ptr(s), drop_state, GConnectFlags(0));
    m->connect_id =
        g_signal_connect_data(m->handler, "client-connected", G_CALLBACK(on_client_connected),
                              new state_ptr(s), drop_state, GConnectFlags(0));
    s->testbed = static_cast<UMockdevTestbed *>(g_object_ref(tb));
    GError *err = nullptr;
    // The ioctl handler is attached before the device is announced, so a client that opens it at
    // once finds the model answering.
    if (!umockdev_testbed_attach_ioctl(tb, node, m->handler, &err) ||
        !umockdev_testbed_add_from_string(tb, text.c_str(), &err)) {
        fprintf(stderr, "usb_model: %s\n", err ? err->message : "umockdev refused the device");
        if (err) g_error_free(err);
        s->gone = true;  // never on the bus: nothing to take off it
        unlink(s->node_path.c_str());
        usb_model_free(m);
        return nullptr;
    }
    // umockdev's preload sleeps for 0 us after every ioctl; the default 50 us
    // timer slack would stretch each of those sleeps to about 55 us.
    prctl(PR_SET_TIMERSLACK, 1UL);
    return m;
}

void usb_model_free(usb_model *m) {
    if (!m) return;
    model_state &s = *m->s;
    std::vector<parked_job *> jobs;
    bool was_gone;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        was_gone = s.gone;
        // Ends pending URBs unless an earlier unplug did so; with detached set as well, settle
        // also frees the blocking reaps.
        if (!s.gone) unplug_locked(s);
        s.detached = true;
        settle(s, m->s, jobs);
    }
    run_jobs(s, jobs);
    if (!was_gone) leave_bus(s);
    {
        // umockdev drops a client soon after its file is closed.
        std::unique_lock<std::mutex> lk(s.mu);
        // The handlers stay connected during this wait, so clients still closing get ENODEV rather
        // than no answer. After 2 s the teardown goes on regardless.
        s.changed.wait_for(lk, std::chrono::seconds(2), [&] { return s.clients.empty(); });
    }
    if (m->ioctl_id) g_signal_handler_disconnect(m->handler, m->ioctl_id);
    if (m->connect_id) g_signal_handler_disconnect(m->handler, m->connect_id);
    UMockdevTestbed *tb;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        tb = s.testbed;
        s.testbed = nullptr;
        if (s.fifo >= 0) close(s.fifo);
        s.fifo = -1;
        // URBs hold references to umockdev data, so those of clients that are still open are
        // dropped here.
        s.bulk_in.clear();
        s.int_in.clear();
        for (auto &cl : s.clients) cl->done.clear();
    }
    if (tb) {
        umockdev_testbed_detach_ioctl(tb, m->devnode.c_str(), nullptr);
        g_object_unref(tb);
    }
    if (m->handler) g_object_unref(m->handler);
    // Just the handle goes; a client that is still open keeps the state through its tag.
    delete m;
}

bool usb_model_interrupt_fire(usb_model *m, const void *data, size_t len) {
    model_state &s = *m->s;
    std::vector<parked_job *> jobs;
    bool taken;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (s.gone) return false;
        // Tells whether a URB was already waiting. If none was, the report stays queued for the
        // next submission and the result is false.
        taken = !s.int_in.empty();
        const auto *p = static_cast<const uint8_t *>(data);
        s.reports.emplace_back(p, p + len);
        serve_interrupt(s);
        settle(s, m->s, jobs);
    }
    run_jobs(s, jobs);
    return taken;
}

bool usb_model_stall(usb_model *m, uint8_t endpoint) {
    if (endpoint != USB_MODEL_EP_BULK_OUT && endpoint != USB_MODEL_EP_BULK_IN &&
        endpoint != USB_MODEL_EP_INT_IN)
        return false;
    model_state &s = *m->s;
    std::vector<parked_job *> jobs;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.halted[halt_index(endpoint)] = true;
        // URBs already waiting end now, and later ones fail at submission, until CLEAR_HALT, a
        // SETINTERFACE or a restart clears the halt.
        kill_pending(s, -EPIPE, [&](const urb_rec &r) { return r.ep == endpoint; });
        settle(s, m->s, jobs);
    }
    run_jobs(s, jobs);
    return true;
}

void usb_model_unplug(usb_model *m) {
    model_state &s = *m->s;
    std::vector<parked_job *> jobs;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        // A second unplug does nothing, so the device is taken off the bus once.
        if (s.gone) return;
        unplug_locked(s);
        settle(s, m->s, jobs);
    }
    run_jobs(s, jobs);
    leave_bus(s);
}

namespace {
usb_model_counters snapshot(const model_state &s) {
    // Queue lengths, claims and waiting reaps are worked out here from the live state, so no other
    // code has to keep them in step.
    usb_model_counters c = s.c;
    c.bulk_in_pending = static_cast<int>(s.bulk_in.size());
    c.interrupt_pending = static_cast<int>(s.int_in.size());
    c.echo_queued = echo_size(s);
    c.claimed = claimed_by_any(s);
    for (auto &cl : s.clients) c.reaps_waiting += cl->parked ? 1 : 0;
    return c;
}
}  // namespace

usb_model_counters usb_model_get_counters(usb_model *m) {
    std::lock_guard<std::mutex> lk(m->s->mu);
    return snapshot(*m->s);
}

bool usb_model_wait(usb_model *m, const std::function<bool(const usb_model_counters &)> &until,
                    int timeout_ms) {
    model_state &s = *m->s;
    std::unique_lock<std::mutex> lk(s.mu);
    // The condition runs with the lock held and gets a copy of the counters; it must not call a
    // usb_model function, which would lock the same mutex again.
    return s.changed.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                              [&] { return until(snapshot(s)); });
}

std::vector<uint8_t> usb_model_iso_out(usb_model *m) {
    std::lock_guard<std::mutex> lk(m->s->mu);
    return m->s->iso_out;
}
