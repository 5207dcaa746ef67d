// The URB engine of an imported device: USBIP_CMD_SUBMIT as libusb
// asynchronous transfers (many in flight), answered with USBIP_RET_SUBMIT as
// each completes; USBIP_CMD_UNLINK as a cancellation; the requests that
// change device state through libusb's own calls, as the kernel's host
// driver does; and the one libusb event thread that completes transfers for
// every import.
//
// Threads: the import's connection thread alone reads commands and writes
// replies, so TLS is never used from two threads; the event thread only
// moves finished transfers to the session's done list (under the session
// lock) and wakes the connection thread through the import's eventfd.
// Memory is bounded per connection: at most kMaxInFlight transfers and
// kMaxInFlightBytes of buffers exist from the command's header to the end of
// its reply's write. Past that, commands are read ahead into a bounded
// queue, so that an UNLINK behind them is answered and a client that leaves
// is seen at once; only past that queue too is the socket not read (its
// hang-up is still watched).
#include <errno.h>
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "enum.h"
#include "exports.h"
#include "internal.h"
#include "transport.h"
#include "urb_protocol.h"

namespace {

constexpr int kMaxInFlight = 1024;
constexpr size_t kMaxInFlightBytes = 64u * 1024 * 1024;
constexpr size_t kInputSize = 128 * 1024;
constexpr int kMaxIov = 64;
// Nothing needs a periodic look (every event writes the eventfd); the wait
// is bounded all the same.
constexpr int kIdleWaitMs = 1000;
// How long the end waits for cancelled transfers to come back.
constexpr int kDrainWaitMs = 10000;
constexpr uint8_t kNoEndpoint = 0xff;
// Commands read ahead while the in-flight room is full: their count and
// bytes (headers, OUT data and descriptors, as sent).
constexpr size_t kMaxWaiting = 16384;
constexpr size_t kMaxWaitingBytes = 4u * 1024 * 1024;
// Answers to UNLINK beyond the in-flight room, for a client whose
// transfers all wait.
constexpr int kMaxUnlinkAnswers = 1024;
// A client that reads no reply for this long while replies wait is taken
// as gone: what it holds would otherwise stay held for as long as its host
// answers keep-alive probes.
constexpr int kWriteStallMs = 60000;
std::atomic<int> g_write_stall_ms{kWriteStallMs};

struct session;

// One command's transfer, from its header to the end of its reply's write.
// `mem` holds the reply header's room, the data and the isochronous
// descriptors: [48][length][16 * packets], so that every reply goes out
// from one piece of memory. A control transfer's setup packet sits in the
// last 8 bytes of the header's room, where libusb expects it before the data.
struct xfer {
    xfer *next = nullptr;
    xfer *prev = nullptr;  // the submitted list is doubly linked
    session *s = nullptr;
    libusb_transfer *t = nullptr;
    unsigned char *mem = nullptr;
    size_t mem_size = 0;
    uint32_t seqnum = 0;
    uint32_t unlink_seqnum = 0;
    bool unlinking = false;
    bool in = false;  // data comes back to the client
    uint8_t type = LIBUSB_TRANSFER_TYPE_CONTROL;
    uint8_t endpoint = 0;  // address, with 0x80 for IN
    uint32_t flags = 0;
    uint32_t length = 0;        // the command's transfer_buffer_length
    int32_t packets_field = 0;  // number_of_packets as the command gave it
    std::vector<iso_packet> iso;
    size_t reply_len = 0;
};

enum class phase { header, data, iso, skip, wait };

// A command read ahead, as it came: the header, then what follows it.
struct waiting_cmd {
    uint32_t seqnum = 0;
    std::vector<unsigned char> bytes;
};

struct session {
    usbip_conn *conn = nullptr;
    usb_import *imp = nullptr;

    // Shared with the event thread.
    std::mutex mu;
    xfer *submitted = nullptr;
    xfer *done_head = nullptr;
    xfer *done_tail = nullptr;
    int in_libusb = 0;

    // The connection thread's own.
    xfer *out_head = nullptr;
    xfer *out_tail = nullptr;
    size_t out_off = 0;
    int outstanding = 0;
    size_t outstanding_bytes = 0;
    bool gone = false;       // the device went away
    bool throttled = false;  // a command waits for room
    uint8_t ep_type[2][16];

    unsigned char *in = nullptr;  // kInputSize
    size_t in_pos = 0;
    size_t in_len = 0;
    phase ph = phase::header;
    xfer *cur = nullptr;   // the command being read
    size_t need = 0;       // data bytes still to come
    size_t skip_left = 0;  // bytes to drop

    // Commands read ahead, oldest first; with phase::wait the last one is
    // still coming in (`need` bytes to go).
    std::deque<waiting_cmd> waiting;
    size_t waiting_bytes = 0;
    // A waiting command changes endpoints, and with them how the commands
    // after it are framed: none is read ahead past it.
    bool waiting_hold = false;
    bool replaying = false;  // a waiting command is being started

    uint64_t written = 0;  // bytes sent so far
    int64_t write_blocked_since = 0;
};

// ---- the event thread ----

std::mutex g_events_mutex;
int g_event_users = 0;
pthread_t g_event_thread;
libusb_context *g_events_ctx = nullptr;
std::atomic<bool> g_events_stop{false};

void *event_thread_fn(void *arg) {
    auto *ctx = static_cast<libusb_context *>(arg);
    while (!g_events_stop.load()) {
        struct timeval tv = {0, 200000};
        (void)libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    return nullptr;
}

// ---- statuses ----

int32_t errno_of_transfer(libusb_transfer_status st) {
    switch (st) {
        case LIBUSB_TRANSFER_COMPLETED: return 0;
        case LIBUSB_TRANSFER_ERROR: return linux_err::kEPROTO;
        case LIBUSB_TRANSFER_TIMED_OUT: return linux_err::kETIME;
        case LIBUSB_TRANSFER_CANCELLED: return linux_err::kENOENT;
        case LIBUSB_TRANSFER_STALL: return linux_err::kEPIPE;
        case LIBUSB_TRANSFER_NO_DEVICE: return linux_err::kESHUTDOWN;
        case LIBUSB_TRANSFER_OVERFLOW: return linux_err::kEOVERFLOW;
    }
    return linux_err::kEPROTO;
}

int32_t errno_of_libusb(int r) {
    switch (r) {
        case LIBUSB_SUCCESS: return 0;
        case LIBUSB_ERROR_INVALID_PARAM: return linux_err::kEINVAL;
        case LIBUSB_ERROR_NO_DEVICE: return linux_err::kENODEV;
        case LIBUSB_ERROR_NOT_FOUND: return linux_err::kENOENT;
        case LIBUSB_ERROR_BUSY: return linux_err::kEBUSY;
        case LIBUSB_ERROR_TIMEOUT: return linux_err::kETIMEDOUT;
        case LIBUSB_ERROR_OVERFLOW: return linux_err::kEOVERFLOW;
        case LIBUSB_ERROR_PIPE: return linux_err::kEPIPE;
        case LIBUSB_ERROR_NO_MEM: return linux_err::kENOMEM;
        case LIBUSB_ERROR_NOT_SUPPORTED: return linux_err::kEINVAL;
        default: return linux_err::kEPROTO;
    }
}

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void wake(int fd) {
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;  // a full counter wakes the reader just as well
}

// ---- transfers ----

void free_xfer(session &s, xfer *x) {
    if (x->t) libusb_free_transfer(x->t);
    s.outstanding--;
    s.outstanding_bytes -= x->mem_size;
    free(x->mem);
    delete x;
}

// A transfer with `data` bytes of data room and `packets` descriptors, its
// memory zeroed; null when memory is short.
xfer *new_xfer(session &s, size_t data, int packets) {
    auto *x = new (std::nothrow) xfer;
    if (!x) return nullptr;
    x->s = &s;
    x->mem_size = kUrbHeaderSize + data + kIsoDescriptorSize * static_cast<size_t>(packets);
    x->mem = static_cast<unsigned char *>(calloc(1, x->mem_size));
    if (!x->mem) {
        delete x;
        return nullptr;
    }
    s.outstanding++;
    s.outstanding_bytes += x->mem_size;
    return x;
}

void push_out(session &s, xfer *x) {
    x->next = nullptr;
    if (s.out_tail)
        s.out_tail->next = x;
    else
        s.out_head = x;
    s.out_tail = x;
}

// RET_SUBMIT for x with this status and no data, written into its own
// memory, and queued.
void reply_status(session &s, xfer *x, int32_t status) {
    urb_header h{};
    h.command = kUsbipRetSubmit;
    h.seqnum = x->seqnum;
    h.status = status;
    h.number_of_packets = x->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS ? 0 : x->packets_field;
    urb_header_encode(h, x->mem);
    x->reply_len = kUrbHeaderSize;
    push_out(s, x);
}

// An answer of its own (RET_UNLINK), queued; false when memory is short.
bool reply_unlink(session &s, uint32_t seqnum, int32_t status, xfer *reuse) {
    xfer *x = reuse ? reuse : new_xfer(s, 0, 0);
    if (!x) return false;
    urb_header h{};
    h.command = kUsbipRetUnlink;
    h.seqnum = seqnum;
    h.status = status;
    urb_header_encode(h, x->mem);
    x->reply_len = kUrbHeaderSize;
    push_out(s, x);
    return true;
}

// The RET_SUBMIT of a finished transfer, built in its memory: the header,
// the data that came in, and for isochronous transfers the data of each
// packet packed together (padding is not sent) and the descriptors.
void reply_completed(session &s, xfer *x) {
    libusb_transfer *t = x->t;
    urb_header h{};
    h.command = kUsbipRetSubmit;
    h.seqnum = x->seqnum;
    h.status = errno_of_transfer(t->status);
    if (t->status == LIBUSB_TRANSFER_NO_DEVICE) s.gone = true;
    size_t data_out = 0;
    unsigned char *data = x->mem + kUrbHeaderSize;
    if (x->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
        size_t pos = 0;
        size_t packed = 0;
        int errors = 0;
        const int np = static_cast<int>(x->iso.size());
        for (int i = 0; i < np; i++) {
            const libusb_iso_packet_descriptor &p = t->iso_packet_desc[i];
            iso_packet &d = x->iso[i];
            d.actual_length = p.actual_length;
            // libusb folds a packet's errors into one; for an isochronous
            // packet the kernel's usual one is -EXDEV (not done in its frame).
            d.status =
                p.status == LIBUSB_TRANSFER_ERROR ? linux_err::kEXDEV : errno_of_transfer(p.status);
            if (d.status != 0) errors++;
            if (x->in && p.actual_length > 0) {
                memmove(data + packed, data + pos, p.actual_length);
                packed += p.actual_length;
            } else if (!x->in) {
                packed += p.actual_length;
            }
            pos += p.length;
        }
        h.actual_length = static_cast<uint32_t>(packed);
        h.number_of_packets = np;
        h.error_count = errors;
        data_out = x->in ? packed : 0;
        for (int i = 0; i < np; i++)
            iso_packet_encode(x->iso[i], data + data_out + kIsoDescriptorSize * i);
        x->reply_len = kUrbHeaderSize + data_out + kIsoDescriptorSize * np;
    } else {
        h.actual_length = static_cast<uint32_t>(t->actual_length);
        h.number_of_packets = x->packets_field;
        if (h.status == 0 && x->in && (x->flags & kUrbShortNotOk) && h.actual_length < x->length)
            h.status = linux_err::kEREMOTEIO;
        data_out = x->in ? h.actual_length : 0;
        x->reply_len = kUrbHeaderSize + data_out;
    }
    urb_header_encode(h, x->mem);
    push_out(s, x);
}

void LIBUSB_CALL on_transfer_done(libusb_transfer *t) {
    auto *x = static_cast<xfer *>(t->user_data);
    session *s = x->s;
    std::lock_guard<std::mutex> lock(s->mu);
    if (x->prev)
        x->prev->next = x->next;
    else
        s->submitted = x->next;
    if (x->next) x->next->prev = x->prev;
    x->next = nullptr;
    x->prev = nullptr;
    if (s->done_tail)
        s->done_tail->next = x;
    else
        s->done_head = x;
    s->done_tail = x;
    s->in_libusb--;
    // Still under the lock: once in_libusb reaches 0 the session may end,
    // and with it the eventfd.
    wake(s->imp->wake_fd);
}

// Moves finished transfers to the output queue as replies (or frees them
// once the session ends).
void drain_done(session &s, bool ending) {
    xfer *list;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        list = s.done_head;
        s.done_head = s.done_tail = nullptr;
    }
    while (list) {
        xfer *x = list;
        list = list->next;
        x->next = nullptr;
        if (ending) {
            free_xfer(s, x);
            continue;
        }
        if (x->unlinking && x->t->status == LIBUSB_TRANSFER_CANCELLED) {
            // The unlink won: its answer takes the transfer's place.
            libusb_free_transfer(x->t);
            x->t = nullptr;
            (void)reply_unlink(s, x->unlink_seqnum, linux_err::kECONNRESET, x);
            continue;
        }
        reply_completed(s, x);
        libusb_free_transfer(x->t);
        x->t = nullptr;
        // Completed before the cancellation took: the data goes back, then
        // the unlink's answer says it came too late.
        if (x->unlinking) (void)reply_unlink(s, x->unlink_seqnum, 0, nullptr);
    }
}

// ---- endpoints ----

void load_endpoints(session &s) {
    memset(s.ep_type, kNoEndpoint, sizeof s.ep_type);
    libusb_config_descriptor *cfg = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(s.imp->handle), &cfg) != 0 || !cfg)
        return;
    for (int i = 0; i < cfg->bNumInterfaces; i++) {
        const libusb_interface &itf = cfg->interface[i];
        const libusb_interface_descriptor *chosen = nullptr;
        for (int a = 0; a < itf.num_altsetting; a++) {
            const libusb_interface_descriptor &d = itf.altsetting[a];
            if (d.bAlternateSetting == s.imp->alt[d.bInterfaceNumber]) chosen = &d;
        }
        if (!chosen && itf.num_altsetting > 0) chosen = &itf.altsetting[0];
        if (!chosen) continue;
        for (int e = 0; e < chosen->bNumEndpoints; e++) {
            const libusb_endpoint_descriptor &ep = chosen->endpoint[e];
            const int dir = (ep.bEndpointAddress & 0x80) ? 1 : 0;
            s.ep_type[dir][ep.bEndpointAddress & 0x0f] = ep.bmAttributes & 0x03;
        }
    }
    libusb_free_config_descriptor(cfg);
}

// ---- requests that change device state ----

enum class state_request { none, clear_halt, set_interface, set_configuration, port_reset };

// The control requests that the device's state depends on.
state_request state_request_of(const uint8_t *setup) {
    const uint8_t type = setup[0];
    const uint8_t request = setup[1];
    const uint16_t value = le16(setup + 2);
    if (request == LIBUSB_REQUEST_CLEAR_FEATURE && type == LIBUSB_RECIPIENT_ENDPOINT &&
        value == 0 /* ENDPOINT_HALT */)
        return state_request::clear_halt;
    if (request == LIBUSB_REQUEST_SET_INTERFACE && type == LIBUSB_RECIPIENT_INTERFACE)
        return state_request::set_interface;
    if (request == LIBUSB_REQUEST_SET_CONFIGURATION && type == LIBUSB_RECIPIENT_DEVICE)
        return state_request::set_configuration;
    if (request == LIBUSB_REQUEST_SET_FEATURE && type == 0x23 /* class, other: a port */ &&
        value == 4 /* PORT_RESET */)
        return state_request::port_reset;
    return state_request::none;
}

// Carries out a control request that the device's state depends on through
// libusb's own call; false when the request is an ordinary one.
bool special_request(session &s, const uint8_t *setup, int32_t *status) {
    const uint16_t value = le16(setup + 2);
    const uint16_t index = le16(setup + 4);
    libusb_device_handle *h = s.imp->handle;
    const state_request kind = state_request_of(setup);
    int r;
    if (kind == state_request::clear_halt) {
        r = libusb_clear_halt(h, static_cast<unsigned char>(index & 0x8f));
    } else if (kind == state_request::set_interface) {
        r = libusb_set_interface_alt_setting(h, index, value);
        if (r == 0 && index < 256) {
            s.imp->alt[index] = static_cast<uint8_t>(value);
            load_endpoints(s);
        }
    } else if (kind == state_request::set_configuration) {
        // A configuration cannot change under claimed interfaces.
        import_release_all(s.imp, false);
        r = libusb_set_configuration(h, value);
        int c = import_claim_all(s.imp);
        if (r == 0) r = c;
        memset(s.imp->alt, 0, sizeof s.imp->alt);
        load_endpoints(s);
    } else if (kind == state_request::port_reset) {
        r = libusb_reset_device(h);
        if (r == LIBUSB_ERROR_NOT_FOUND) s.gone = true;
        memset(s.imp->alt, 0, sizeof s.imp->alt);
        load_endpoints(s);
    } else {
        return false;
    }
    if (r == LIBUSB_ERROR_NO_DEVICE) s.gone = true;
    *status = errno_of_libusb(r);
    return true;
}

// ---- submitting ----

// Hands a fully read command to libusb, or answers it at once.
void submit(session &s, xfer *x) {
    if (s.gone) {
        reply_status(s, x, linux_err::kENODEV);
        return;
    }
    unsigned char *data = x->mem + kUrbHeaderSize;
    const int packets = static_cast<int>(x->iso.size());
    if (x->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        int32_t status;
        if (special_request(s, data - LIBUSB_CONTROL_SETUP_SIZE, &status)) {
            reply_status(s, x, status);
            return;
        }
    }
    libusb_transfer *t = libusb_alloc_transfer(packets);
    if (!t) {
        reply_status(s, x, linux_err::kENOMEM);
        return;
    }
    libusb_device_handle *h = s.imp->handle;
    switch (x->type) {
        case LIBUSB_TRANSFER_TYPE_CONTROL:
            libusb_fill_control_transfer(t, h, data - LIBUSB_CONTROL_SETUP_SIZE, on_transfer_done,
                                         x, 0);
            break;
        case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS: {
            size_t total = 0;
            for (const iso_packet &p : x->iso) total += p.length;
            libusb_fill_iso_transfer(t, h, x->endpoint, data, static_cast<int>(total), packets,
                                     on_transfer_done, x, 0);
            for (int i = 0; i < packets; i++) t->iso_packet_desc[i].length = x->iso[i].length;
            break;
        }
        case LIBUSB_TRANSFER_TYPE_INTERRUPT:
            libusb_fill_interrupt_transfer(t, h, x->endpoint, data, static_cast<int>(x->length),
                                           on_transfer_done, x, 0);
            break;
        default:
            libusb_fill_bulk_transfer(t, h, x->endpoint, data, static_cast<int>(x->length),
                                      on_transfer_done, x, 0);
            if (!x->in && (x->flags & kUrbZeroPacket)) t->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
            break;
    }
    x->t = t;
    // Listed before the submission: the completion may come at once.
    {
        std::lock_guard<std::mutex> lock(s.mu);
        x->prev = nullptr;
        x->next = s.submitted;
        if (s.submitted) s.submitted->prev = x;
        s.submitted = x;
        s.in_libusb++;
    }
    int r = libusb_submit_transfer(t);
    if (r == 0) return;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (x->prev)
            x->prev->next = x->next;
        else
            s.submitted = x->next;
        if (x->next) x->next->prev = x->prev;
        x->next = x->prev = nullptr;
        s.in_libusb--;
    }
    libusb_free_transfer(t);
    x->t = nullptr;
    if (r == LIBUSB_ERROR_NO_DEVICE) s.gone = true;
    reply_status(s, x, errno_of_libusb(r));
}

// ---- reading commands ----

enum class parse_result { more, broken };

// Room for one more transfer of mem_size bytes. A single transfer always
// fits, whatever its size.
bool has_room(const session &s, size_t mem_size) {
    if (s.outstanding >= kMaxInFlight) return false;
    return s.outstanding == 0 || s.outstanding_bytes + mem_size <= kMaxInFlightBytes;
}

void forget_waiting(session &s, std::deque<waiting_cmd>::iterator it) {
    s.waiting_bytes -= it->bytes.size();
    s.waiting.erase(it);
    if (s.waiting.empty()) s.waiting_hold = false;
}

void handle_unlink(session &s, const urb_header &h) {
    // Replies of transfers that finished already go first, so that a late
    // unlink's answer follows the RET_SUBMIT it lost to.
    drain_done(s, false);
    xfer *target = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (xfer *x = s.submitted; x; x = x->next) {
            if (x->seqnum == h.unlink_seqnum && !x->unlinking) {
                x->unlinking = true;
                x->unlink_seqnum = h.seqnum;
                target = x;
                break;
            }
        }
    }
    // Only this thread frees transfers, so the target stays valid; its
    // completion, cancelled or not, settles which answer goes back.
    if (target) {
        (void)libusb_cancel_transfer(target->t);
        return;
    }
    // One still read ahead never reaches the device: unlinked, it gets the
    // unlink's answer alone, as a cancelled transfer does.
    for (auto it = s.waiting.begin(); it != s.waiting.end(); ++it) {
        if (it->seqnum == h.unlink_seqnum) {
            forget_waiting(s, it);
            (void)reply_unlink(s, h.seqnum, linux_err::kECONNRESET, nullptr);
            return;
        }
    }
    // Not in flight: it finished, perhaps since the drain above, and its
    // completion waits to be taken; taken now, its RET_SUBMIT goes before
    // this answer.
    drain_done(s, false);
    (void)reply_unlink(s, h.seqnum, 0, nullptr);
}

// The command's endpoint type, or kNoEndpoint; `other` gets the type of
// the same number in the other direction.
uint8_t endpoint_type(const session &s, const urb_header &h, uint8_t *other) {
    if (h.ep == 0) {
        *other = LIBUSB_TRANSFER_TYPE_CONTROL;
        return LIBUSB_TRANSFER_TYPE_CONTROL;
    }
    *other = s.ep_type[h.direction ? 0 : 1][h.ep];
    return s.ep_type[h.direction][h.ep];
}

// How a CMD_SUBMIT is framed: its endpoint's type and what follows the
// header.
struct submit_frame {
    uint8_t type = kNoEndpoint;
    bool iso = false;
    int packets = 0;
    bool out = false;
    size_t follows = 0;
};

// false when the framing is broken.
bool frame_submit(const session &s, const urb_header &h, submit_frame *f) {
    uint8_t other;
    f->type = endpoint_type(s, h, &other);
    // Whether descriptors follow: the endpoint says so; for an endpoint the
    // device does not have, the packet count alone.
    const uint8_t known = f->type != kNoEndpoint ? f->type : other;
    f->iso =
        known == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS ||
        (known == kNoEndpoint && h.number_of_packets > 0 && h.number_of_packets <= kMaxIsoPackets);
    if (f->iso && (h.number_of_packets < 0 || h.number_of_packets > kMaxIsoPackets)) return false;
    f->packets = f->iso ? h.number_of_packets : 0;
    f->out = h.direction == kUsbipDirOut;
    f->follows = (f->out ? size_t{h.transfer_buffer_length} : 0) +
                 kIsoDescriptorSize * static_cast<size_t>(f->packets);
    return true;
}

// Reads a command ahead (its header is at the input's position) into the
// waiting queue, while there is room there; else stops the reading.
void read_ahead(session &s, const urb_header &h, size_t follows) {
    const size_t size = kUrbHeaderSize + follows;
    // An empty queue takes any one command, even one larger than the byte
    // bound (a transfer may be 16 MiB), so that UNLINKs behind it are read.
    if (s.waiting_hold || s.waiting.size() >= kMaxWaiting ||
        (!s.waiting.empty() && s.waiting_bytes + size > kMaxWaitingBytes)) {
        s.throttled = true;
        return;
    }
    waiting_cmd w;
    w.seqnum = h.seqnum;
    w.bytes.reserve(size);
    w.bytes.assign(s.in + s.in_pos, s.in + s.in_pos + kUrbHeaderSize);
    s.in_pos += kUrbHeaderSize;
    s.waiting_bytes += size;
    s.waiting.push_back(std::move(w));
    if (h.ep == 0) {
        const state_request kind = state_request_of(h.setup);
        if (kind != state_request::none && kind != state_request::clear_halt) s.waiting_hold = true;
    }
    s.need = follows;
    s.ph = follows > 0 ? phase::wait : phase::header;
}

// Reads a CMD_SUBMIT header: sets up its transfer and what follows it, or
// an answer at once with the bytes that follow dropped.
parse_result start_submit(session &s, const urb_header &h) {
    submit_frame f;
    if (!frame_submit(s, h, &f)) return parse_result::broken;
    const uint8_t type = f.type;
    const bool iso = f.iso;
    const int packets = f.packets;
    const bool out = f.out;
    const size_t follows = f.follows;

    int32_t error = 0;
    if (type == kNoEndpoint)
        error = linux_err::kENOENT;
    else if (h.transfer_buffer_length > kMaxTransferLength)
        error = linux_err::kEINVAL;
    else if (iso && packets == 0)
        error = linux_err::kEINVAL;
    else if (type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        const uint16_t w_length = le16(h.setup + 6);
        const bool setup_in = (h.setup[0] & 0x80) != 0;
        if (w_length > h.transfer_buffer_length || (w_length > 0 && setup_in == out))
            error = linux_err::kEINVAL;
    }

    const size_t data = error ? 0 : h.transfer_buffer_length;
    const int descs = error ? 0 : packets;
    const size_t mem_size = kUrbHeaderSize + data + kIsoDescriptorSize * descs;
    if (!has_room(s, mem_size)) {
        // A waiting command being started stays where it is.
        if (s.replaying)
            s.throttled = true;
        else
            read_ahead(s, h, follows);
        return parse_result::more;
    }
    s.in_pos += kUrbHeaderSize;
    if (s.imp->urbs) s.imp->urbs->fetch_add(1);
    xfer *x = new_xfer(s, data, descs);
    if (!x) {
        error = linux_err::kENOMEM;
        x = new_xfer(s, 0, 0);
        if (!x) return parse_result::broken;
    }
    x->seqnum = h.seqnum;
    x->in = !out;
    x->type = error ? static_cast<uint8_t>(iso ? LIBUSB_TRANSFER_TYPE_ISOCHRONOUS
                                               : LIBUSB_TRANSFER_TYPE_BULK)
                    : type;
    x->endpoint = static_cast<uint8_t>(h.ep | (out ? 0 : 0x80));
    x->flags = h.transfer_flags;
    x->length = h.transfer_buffer_length;
    x->packets_field = h.number_of_packets;
    if (error) {
        reply_status(s, x, error);
        s.skip_left = follows;
        s.ph = s.skip_left > 0 ? phase::skip : phase::header;
        return parse_result::more;
    }
    if (type == LIBUSB_TRANSFER_TYPE_CONTROL)
        memcpy(x->mem + kUrbHeaderSize - LIBUSB_CONTROL_SETUP_SIZE, h.setup, sizeof h.setup);
    if (iso) x->iso.resize(static_cast<size_t>(packets));
    s.cur = x;
    s.need = out ? h.transfer_buffer_length : 0;
    s.ph = s.need > 0 ? phase::data : (iso ? phase::iso : phase::header);
    if (s.ph == phase::header) {
        s.cur = nullptr;
        submit(s, x);
    }
    return parse_result::more;
}

// The descriptors of an isochronous command: every packet within the
// buffer, their lengths adding up to no more than it. OUT data is moved
// from the client's offsets to libusb's layout, packet after packet.
parse_result finish_iso(session &s) {
    xfer *x = s.cur;
    const size_t n = x->iso.size();
    uint64_t total = 0;
    bool packed = true;
    for (size_t i = 0; i < n; i++) {
        iso_packet &p = x->iso[i];
        iso_packet_decode(s.in + s.in_pos + kIsoDescriptorSize * i, &p);
        if (uint64_t{p.offset} + p.length > x->length) return parse_result::broken;
        if (p.offset != total) packed = false;
        total += p.length;
    }
    if (total > x->length) return parse_result::broken;
    s.in_pos += kIsoDescriptorSize * n;
    if (!x->in && !packed) {
        unsigned char *data = x->mem + kUrbHeaderSize;
        std::vector<unsigned char> copy(data, data + x->length);
        size_t pos = 0;
        for (const iso_packet &p : x->iso) {
            memcpy(data + pos, copy.data() + p.offset, p.length);
            pos += p.length;
        }
    }
    s.cur = nullptr;
    s.ph = phase::header;
    submit(s, x);
    return parse_result::more;
}

// Takes as many whole commands (and pieces of data) from the input as
// there is room for.
parse_result parse_input(session &s) {
    for (;;) {
        const size_t avail = s.in_len - s.in_pos;
        switch (s.ph) {
            case phase::header: {
                if (avail < kUrbHeaderSize) return parse_result::more;
                urb_header h;
                if (urb_header_decode(s.in + s.in_pos, &h) != 0) return parse_result::broken;
                if (h.command != kUsbipCmdSubmit && h.command != kUsbipCmdUnlink)
                    return parse_result::broken;
                if (h.devid != s.imp->devid || h.direction > kUsbipDirIn || h.ep > 15)
                    return parse_result::broken;
                if (h.command == kUsbipCmdUnlink) {
                    // Its answer needs no transfer room: a client whose
                    // transfers all wait may be waiting on it.
                    if (s.outstanding >= kMaxInFlight + kMaxUnlinkAnswers) {
                        s.throttled = true;
                        return parse_result::more;
                    }
                    s.in_pos += kUrbHeaderSize;
                    handle_unlink(s, h);
                    break;
                }
                // Behind waiting commands, a command waits too: they start
                // in order.
                if (!s.replaying && !s.waiting.empty()) {
                    submit_frame f;
                    if (!frame_submit(s, h, &f)) return parse_result::broken;
                    read_ahead(s, h, f.follows);
                    if (s.throttled) return parse_result::more;
                    break;
                }
                if (start_submit(s, h) == parse_result::broken) return parse_result::broken;
                if (s.throttled) return parse_result::more;
                break;
            }
            case phase::data: {
                if (avail == 0) return parse_result::more;
                xfer *x = s.cur;
                const size_t take = avail < s.need ? avail : s.need;
                memcpy(x->mem + kUrbHeaderSize + (x->length - s.need), s.in + s.in_pos, take);
                s.in_pos += take;
                s.need -= take;
                if (s.need > 0) return parse_result::more;
                if (!x->iso.empty()) {
                    s.ph = phase::iso;
                } else {
                    s.cur = nullptr;
                    s.ph = phase::header;
                    submit(s, x);
                }
                break;
            }
            case phase::iso:
                if (avail < kIsoDescriptorSize * s.cur->iso.size()) return parse_result::more;
                if (finish_iso(s) == parse_result::broken) return parse_result::broken;
                break;
            case phase::skip: {
                if (avail == 0) return parse_result::more;
                const size_t take = avail < s.skip_left ? avail : s.skip_left;
                s.in_pos += take;
                s.skip_left -= take;
                if (s.skip_left == 0) s.ph = phase::header;
                break;
            }
            case phase::wait: {
                if (avail == 0) return parse_result::more;
                const size_t take = avail < s.need ? avail : s.need;
                std::vector<unsigned char> &b = s.waiting.back().bytes;
                b.insert(b.end(), s.in + s.in_pos, s.in + s.in_pos + take);
                s.in_pos += take;
                s.need -= take;
                if (s.need == 0) s.ph = phase::header;
                break;
            }
        }
    }
}

// Starts waiting commands, oldest first, while there is room for them.
parse_result start_waiting(session &s) {
    // With phase::wait the last one is still coming in.
    while (s.waiting.size() > (s.ph == phase::wait ? 1u : 0u)) {
        waiting_cmd &w = s.waiting.front();
        unsigned char *in = s.in;
        const size_t in_pos = s.in_pos, in_len = s.in_len, need = s.need;
        const phase ph = s.ph;
        // The command is read again from its own bytes, as if they had just
        // come in.
        s.in = w.bytes.data();
        s.in_pos = 0;
        s.in_len = w.bytes.size();
        s.ph = phase::header;
        s.need = 0;
        s.replaying = true;
        const parse_result r = parse_input(s);
        const bool started = s.in_pos == s.in_len;
        s.replaying = false;
        s.throttled = false;
        s.in = in;
        s.in_pos = in_pos;
        s.in_len = in_len;
        s.need = need;
        s.ph = ph;
        if (r == parse_result::broken) return r;
        if (!started) break;
        forget_waiting(s, s.waiting.begin());
    }
    return parse_result::more;
}

parse_result parse(session &s) {
    s.throttled = false;
    if (start_waiting(s) == parse_result::broken) return parse_result::broken;
    return parse_input(s);
}

// ---- socket I/O (the socket is non-blocking while the stream is served) ----

// Reads what has arrived into the input. 1 when bytes came, 0 when none
// were there, -1 at the end of the stream, -2 on failure.
int read_input(session &s) {
    if (s.in_pos > 0) {
        memmove(s.in, s.in + s.in_pos, s.in_len - s.in_pos);
        s.in_len -= s.in_pos;
        s.in_pos = 0;
    }
    int got = 0;
    while (s.in_len < kInputSize) {
        const ssize_t r = conn_read_some(s.conn, s.in + s.in_len, kInputSize - s.in_len);
        if (r == kConnEnded) return -1;
        if (r < 0) return -2;
        if (r == 0) break;
        s.in_len += static_cast<size_t>(r);
        got = 1;
        // One read per turn, so that replies and completions take turns;
        // bytes already decrypted are taken now, as no poll would tell of
        // them.
        if (!conn_has_pending(s.conn)) break;
    }
    return got;
}

void pop_written(session &s) {
    xfer *x = s.out_head;
    s.out_head = x->next;
    if (!s.out_head) s.out_tail = nullptr;
    s.out_off = 0;
    free_xfer(s, x);
}

// Writes queued replies until the socket would block. 0, or -1 on failure.
int write_output(session &s) {
    for (;;) {
        struct iovec iov[kMaxIov];
        int n = 0;
        size_t off = s.out_off;
        for (xfer *x = s.out_head; x && n < kMaxIov; x = x->next, off = 0) {
            iov[n].iov_base = x->mem + off;
            iov[n].iov_len = x->reply_len - off;
            n++;
        }
        // With nothing queued, what the transport still keeps is pushed.
        const ssize_t w = conn_write_some(s.conn, iov, n);
        if (w < 0) return -1;
        if (w == 0 || n == 0) return 0;
        size_t left = static_cast<size_t>(w);
        s.written += left;
        while (left > 0) {
            size_t rest = s.out_head->reply_len - s.out_off;
            if (left < rest) {
                s.out_off += left;
                break;
            }
            left -= rest;
            pop_written(s);
        }
    }
}

bool output_pending(const session &s) {
    return s.out_head != nullptr || conn_output_pending(s.conn);
}

void drain_wake(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0) {
    }
}

// Cancels everything in flight and waits, bounded, for it to come back.
// true when nothing is left with libusb; `cancelled` says whether anything
// was.
bool end_transfers(session &s, bool *cancelled) {
    std::vector<libusb_transfer *> cancel;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (xfer *x = s.submitted; x; x = x->next) cancel.push_back(x->t);
        *cancelled = s.in_libusb > 0;
    }
    for (libusb_transfer *t : cancel) (void)libusb_cancel_transfer(t);
    const int64_t until = now_ms() + kDrainWaitMs;
    for (;;) {
        drain_done(s, true);
        {
            std::lock_guard<std::mutex> lock(s.mu);
            if (s.in_libusb == 0) break;
        }
        int64_t left = until - now_ms();
        if (left <= 0) return false;
        (void)wait_fd(s.imp->wake_fd, POLLIN, static_cast<int>(left < 100 ? left : 100));
        drain_wake(s.imp->wake_fd);
    }
    drain_done(s, true);
    while (s.out_head) pop_written(s);
    if (s.cur) {
        free_xfer(s, s.cur);
        s.cur = nullptr;
    }
    s.waiting.clear();
    return true;
}

// Whether replies have waited too long for a client that reads none.
bool write_stalled(session &s, uint64_t written_before) {
    if (!output_pending(s)) {
        s.write_blocked_since = 0;
        return false;
    }
    const int64_t now = now_ms();
    if (s.written != written_before || s.write_blocked_since == 0) {
        s.write_blocked_since = now;
        return false;
    }
    return now - s.write_blocked_since > g_write_stall_ms.load();
}

// Serves the stream until it ends: true when it ended in order (the client
// closed, the device went, an end was asked for), false when it broke.
bool serve_loop(session &s) {
    for (;;) {
        drain_done(s, false);
        const uint64_t written_before = s.written;
        if (write_output(s) != 0) return false;
        if (write_stalled(s, written_before)) return false;
        if (s.imp->end->load()) return true;
        if (s.gone && !output_pending(s)) return true;
        if (parse(s) == parse_result::broken) return false;
        if (!s.throttled && !s.gone) {
            int r = read_input(s);
            if (r < 0) return r == -1;
            if (r > 0) {
                if (parse(s) == parse_result::broken) return false;
                // What was read may have made replies (errors, state
                // changes): send them before waiting.
                continue;
            }
        }
        struct pollfd p[2];
        p[0].fd = s.conn->fd;
        // While nothing is read, a peer that closed is still noticed: its
        // unread commands would otherwise hold the import for good.
        const bool reading = !s.throttled && !s.gone;
        p[0].events =
            static_cast<short>((reading ? POLLIN : POLLRDHUP) | (output_pending(s) ? POLLOUT : 0));
        p[0].revents = 0;
        p[1].fd = s.imp->wake_fd;
        p[1].events = POLLIN;
        p[1].revents = 0;
        int timeout = kIdleWaitMs;
        // Bytes already decrypted are not seen by poll.
        if (!s.throttled && conn_has_pending(s.conn)) timeout = 0;
        if (socket_wait(p, 2, timeout) < 0) return false;
        if (p[1].revents & POLLIN) drain_wake(s.imp->wake_fd);
        // A hang-up with something left to read is seen by the next read.
        if ((p[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
        if (!reading && (p[0].revents & (POLLRDHUP | POLLHUP)) != 0) return true;
    }
}

}  // namespace

bool urb_serve(usbip_conn *conn, usb_import *imp, bool *unsettled) {
    *unsettled = false;
    std::unique_ptr<unsigned char[]> in(new (std::nothrow) unsigned char[kInputSize]);
    auto *s = new (std::nothrow) session;
    if (!in || !s) {
        delete s;
        return true;
    }
    s->conn = conn;
    s->imp = imp;
    s->in = in.get();
    bool orderly = true;
    int flags = fcntl(conn->fd, F_GETFL);
    if (flags >= 0 && fcntl(conn->fd, F_SETFL, flags | O_NONBLOCK) == 0) {
        load_endpoints(*s);
        orderly = serve_loop(*s);
    }
    bool cancelled = false;
    // Transfers that never came back still name the session: it stays.
    const bool clean = end_transfers(*s, &cancelled);
    // A device left mid-transfer may be mid-command too; one that went needs
    // nothing more.
    *unsettled = !s->gone && (cancelled || !orderly);
    if (clean) delete s;
    return clean;
}

void urb_set_write_stall_ms(int ms) { g_write_stall_ms = ms > 0 ? ms : kWriteStallMs; }

int urb_events_acquire() {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    if (g_event_users > 0) {
        g_event_users++;
        return 0;
    }
    libusb_context *ctx = enum_usb_context();
    if (!ctx) return -1;
    g_events_stop = false;
    g_events_ctx = ctx;
    if (pthread_create(&g_event_thread, nullptr, event_thread_fn, ctx) != 0) return -1;
    g_event_users = 1;
    return 0;
}

void urb_events_release() {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    if (g_event_users == 0 || --g_event_users > 0) return;
    g_events_stop = true;
    libusb_interrupt_event_handler(g_events_ctx);
    pthread_join(g_event_thread, nullptr);
    g_events_ctx = nullptr;
}
