// The fake USB device model driven by plain libusb, with one event thread:
// every transfer type, the errors a device shows, and the figures a
// benchmark can take as its floor.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_usb.h"
#include "usb_model.h"

namespace {

// Bounds each synchronous libusb call made with it and each wait on an async_transfer. The
// asynchronous transfers themselves are submitted with timeout 0, meaning no limit in libusb, so a
// transfer that never completes shows up as a failed wait and not as a timed-out status.
constexpr unsigned kTimeoutMs = 5000;

// A bus holding the model, one libusb context, and the thread handling its
// events; handles opened through it are closed first when it goes.
struct model_rig {
    // Members are destroyed in reverse order, so the model goes before the bus it was plugged
    // into. The destructor body has already closed the handles and shut libusb down by then.
    fake_usb_bus bus{{}};
    usb_model_ptr model;
    libusb_context *ctx = nullptr;
    std::atomic<bool> stop{false};
    std::thread events;
    std::vector<libusb_device_handle *> handles;

    explicit model_rig(const usb_model_config &config = {}) {
        // The model is plugged in before libusb_init so that the device is already present when
        // the new context first scans the bus.
        model.reset(usb_model_plug(bus, config));
        EXPECT_TRUE(model);
        EXPECT_EQ(libusb_init(&ctx), 0);
        events = std::thread([this] {
            while (!stop) {
                // The wait is 0.1 s, so stop is looked at again at least that often when no events
                // come. Transfer callbacks can run on this thread, which is why the state they
                // share with a test is kept under a mutex.
                timeval tv{0, 100000};
                libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
            }
        });
    }
    ~model_rig() {
        // Handles must be closed before libusb_exit, and here that happens while the event thread
        // is still running.
        for (libusb_device_handle *h : handles) libusb_close(h);
        stop = true;
        // stop is set first, so the thread sees it as soon as this call wakes it. Without the
        // wake-up, join could take the rest of the 0.1 s wait. The join has to come before
        // libusb_exit because the thread uses ctx.
        libusb_interrupt_event_handler(ctx);
        events.join();
        libusb_exit(ctx);
    }
    model_rig(const model_rig &) = delete;
    model_rig &operator=(const model_rig &) = delete;

    // Opens the first listed device with these ids and returns null when none matches or opening
    // fails. The rig keeps the handle for its destructor, so a test closes it early through
    // close() and not with libusb_close.
    libusb_device_handle *open(uint16_t vid = 0x1209, uint16_t pid = 0x0001) {
        libusb_device **list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        libusb_device_handle *h = nullptr;
        for (ssize_t i = 0; i < n && !h; i++) {
            libusb_device_descriptor d;
            if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vid &&
                d.idProduct == pid) {
                EXPECT_EQ(libusb_open(list[i], &h), 0);
            }
        }
        // Passing 1 drops the list's reference on each device. The opened handle holds its own
        // reference, so its device stays valid.
        libusb_free_device_list(list, 1);
        if (h) handles.push_back(h);
        return h;
    }
    void close(libusb_device_handle *h) {
        // The handle is forgotten first, otherwise the destructor would close it a second time.
        std::erase(handles, h);
        libusb_close(h);
    }
    // Returns the figures by value, so a stored result stays as it was at the call and must be
    // fetched again to see later changes.
    usb_model_counters counters() { return usb_model_get_counters(model.get()); }
};

// One asynchronous transfer and its completion, waited for with a bound.
struct async_transfer {
    // The transfer points at buf and at this object, so both must stay in place until the callback
    // has run; copying is deleted for that reason. mu guards done, while submitted is touched just
    // by the thread that owns the object. done is never reset, so one object serves one
    // submission.
    libusb_transfer *t;
    std::vector<uint8_t> buf;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, submitted = false;

    explicit async_transfer(int iso_packets = 0) : t(libusb_alloc_transfer(iso_packets)) {}
    // An active transfer may not be freed. Cancelling is just a request and the callback still
    // follows, so the destructor waits for it before it lets go of the transfer, the buffer and
    // the mutex. A test that leaves early through a failed ASSERT relies on this.
    ~async_transfer() {
        if (submitted && !finished()) {
            libusb_cancel_transfer(t);
            wait();
        }
        libusb_free_transfer(t);
    }
    async_transfer(const async_transfer &) = delete;
    async_transfer &operator=(const async_transfer &) = delete;

    static void LIBUSB_CALL on_done(libusb_transfer *t) {
        auto *self = static_cast<async_transfer *>(t->user_data);
        // Notifying with the mutex held keeps the condition variable alive: a waiter has to take
        // the mutex again before it can return and destroy this object.
        std::lock_guard<std::mutex> lk(self->mu);
        self->done = true;
        self->cv.notify_all();
    }
    // For an OUT endpoint data is what gets sent; for an IN endpoint its size is the room offered
    // and its contents are overwritten. It is moved into buf because the transfer outlives this
    // call.
    int bulk(libusb_device_handle *h, uint8_t ep, std::vector<uint8_t> data) {
        buf = std::move(data);
        libusb_fill_bulk_transfer(t, h, ep, buf.data(), static_cast<int>(buf.size()), on_done, this,
                                  0);
        return submit();
    }
    int interrupt(libusb_device_handle *h, uint8_t ep, size_t len) {
        buf.assign(len, 0);
        libusb_fill_interrupt_transfer(t, h, ep, buf.data(), static_cast<int>(len), on_done, this,
                                       0);
        return submit();
    }
    // Packets lie back to back in one buffer, so its size is the sum of the lengths. Given no
    // data, as for IN, the buffer is made that large and filled with 0xee. Given data, its size
    // has to equal the sum. The constructor must have been told at least lengths.size() packets.
    int iso(libusb_device_handle *h, uint8_t ep, const std::vector<unsigned> &lengths,
            std::vector<uint8_t> data = {}) {
        size_t total = 0;
        for (unsigned l : lengths) total += l;
        buf = data.empty() ? std::vector<uint8_t>(total, 0xee) : std::move(data);
        libusb_fill_iso_transfer(t, h, ep, buf.data(), static_cast<int>(buf.size()),
                                 static_cast<int>(lengths.size()), on_done, this, 0);
        // The fill helper sets the number of packets but not their lengths, so they are written
        // here, before submission.
        for (size_t i = 0; i < lengths.size(); i++) t->iso_packet_desc[i].length = lengths[i];
        return submit();
    }
    int submit() {
        int r = libusb_submit_transfer(t);
        // After a failed submission no callback will come, so submitted stays false and the
        // destructor frees the transfer without waiting.
        submitted = r == 0;
        return r;
    }
    bool finished() {
        std::lock_guard<std::mutex> lk(mu);
        return done;
    }
    // The transfer's status, or -1 when it did not end in time.
    int wait() {
        // The predicate covers a callback that ran before this call as well as spurious wake-ups,
        // and lets wait() be called again later. libusb's status values start at 0, so -1 cannot
        // be mistaken for one.
        std::unique_lock<std::mutex> lk(mu);
        if (!cv.wait_for(lk, std::chrono::milliseconds(kTimeoutMs), [&] { return done; }))
            return -1;
        return t->status;
    }
};

// Makes a repeatable pattern modulo 256. Seed 3 gives 3, 10, 17 and so on; index 36 gives 255 and
// index 37 wraps to 6. Since 7 is odd, the pattern repeats after 256 bytes and not sooner.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// On success data is cut to the number of bytes moved, so a 4096-byte buffer that receives 1000
// bytes can be compared directly with what was sent. On failure its size is left alone. A vector
// used for reading must be grown again before the next read.
int bulk_sync(libusb_device_handle *h, uint8_t ep, std::vector<uint8_t> &data) {
    int got = -1;
    int r =
        libusb_bulk_transfer(h, ep, data.data(), static_cast<int>(data.size()), &got, kTimeoutMs);
    if (r == 0) data.resize(static_cast<size_t>(got));
    return r;
}

// One row of the speed table: the string given to the model, then what libusb must report for it.
// super also decides whether an endpoint companion and a BOS descriptor are expected.
struct speed_case {
    const char *sysfs;
    int libusb_speed;
    uint16_t bulk_max;
    bool super;
};

class ModelSpeed : public ::testing::TestWithParam<speed_case> {};

}  // namespace

// Enumeration, descriptors as libusb parses them, and a synchronous echo, at
// each speed the model takes.
TEST_P(ModelSpeed, EnumeratesOpensAndEchoes) {
    usb_model_config cfg;
    // The speed has to be in the config before the rig is built, because the rig's constructor
    // plugs the model in.
    cfg.where.speed = GetParam().sysfs;
    model_rig rig(cfg);
    libusb_device_handle *h = rig.open();
    ASSERT_NE(h, nullptr);
    libusb_device *dev = libusb_get_device(h);
    EXPECT_EQ(libusb_get_bus_number(dev), 1);
    EXPECT_EQ(libusb_get_port_number(dev), 1);  // bus id 1-1
    // Bus 1 and address 2 match the node /dev/bus/usb/001/002 that BlockingReap opens by hand.
    EXPECT_EQ(libusb_get_device_address(dev), 2);
    EXPECT_EQ(libusb_get_device_speed(dev), GetParam().libusb_speed);

    libusb_config_descriptor *config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(dev, &config), 0);
    // The counts are checked with ASSERT because the code below indexes the arrays by them; a
    // wrong count ends the test before an access out of range.
    ASSERT_EQ(config->bNumInterfaces, 2);
    const libusb_interface_descriptor &if0 = config->interface[0].altsetting[0];
    ASSERT_EQ(if0.bNumEndpoints, 3);
    EXPECT_EQ(if0.endpoint[0].bEndpointAddress, USB_MODEL_EP_BULK_OUT);
    EXPECT_EQ(if0.endpoint[1].bEndpointAddress, USB_MODEL_EP_BULK_IN);
    EXPECT_EQ(if0.endpoint[1].wMaxPacketSize, GetParam().bulk_max);
    EXPECT_EQ(if0.endpoint[2].bEndpointAddress, USB_MODEL_EP_INT_IN);
    ASSERT_EQ(config->interface[1].num_altsetting, 2);
    EXPECT_EQ(config->interface[1].altsetting[0].bNumEndpoints, 0);
    const libusb_interface_descriptor &iso = config->interface[1].altsetting[1];
    ASSERT_EQ(iso.bNumEndpoints, 2);
    EXPECT_EQ(iso.endpoint[0].bEndpointAddress, USB_MODEL_EP_ISO_IN);
    // The low two bits of bmAttributes hold the transfer type. For isochronous endpoints the bits
    // above them carry synchronisation and usage, so they are masked off.
    EXPECT_EQ(iso.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS);
    EXPECT_EQ(iso.endpoint[1].bEndpointAddress, USB_MODEL_EP_ISO_OUT);
    libusb_ss_endpoint_companion_descriptor *comp = nullptr;
    // Compares success with the expected flag, so one line checks that the companion is there at
    // SuperSpeed and absent at the other speeds. comp stays null when there is none.
    EXPECT_EQ(libusb_get_ss_endpoint_companion_descriptor(rig.ctx, &if0.endpoint[1], &comp) == 0,
              GetParam().super);
    if (comp) libusb_free_ss_endpoint_companion_descriptor(comp);
    libusb_free_config_descriptor(config);

    libusb_bos_descriptor *bos = nullptr;
    int r = libusb_get_bos_descriptor(h, &bos);
    if (GetParam().super) {
        ASSERT_EQ(r, 0);
        EXPECT_EQ(bos->bNumDeviceCaps, 2);
        libusb_free_bos_descriptor(bos);
    } else {
        // Below SuperSpeed the model stalls the request for the BOS descriptor, which libusb
        // reports as a pipe error.
        EXPECT_EQ(r, LIBUSB_ERROR_PIPE);
    }

    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    std::vector<uint8_t> out = bytes(1000, 3), in(4096);
    // The buffer offers 4096 bytes but just 1000 are queued, so the read ends short and bulk_sync
    // trims it. The comparison therefore checks the length too.
    ASSERT_EQ(bulk_sync(h, USB_MODEL_EP_BULK_OUT, out), 0);
    ASSERT_EQ(bulk_sync(h, USB_MODEL_EP_BULK_IN, in), 0);
    EXPECT_EQ(in, out);
    // An IN transfer takes as many queued bytes as fit, and the rest stays.
    out = bytes(1000, 9);
    ASSERT_EQ(bulk_sync(h, USB_MODEL_EP_BULK_OUT, out), 0);
    in.assign(600, 0);
    ASSERT_EQ(bulk_sync(h, USB_MODEL_EP_BULK_IN, in), 0);
    EXPECT_EQ(in, std::vector<uint8_t>(out.begin(), out.begin() + 600));
    // 1000 bytes were queued and 600 read, which leaves 400 for the next read.
    EXPECT_EQ(rig.counters().echo_queued, 400u);
    in.assign(4096, 0);
    ASSERT_EQ(bulk_sync(h, USB_MODEL_EP_BULK_IN, in), 0);
    EXPECT_EQ(in, std::vector<uint8_t>(out.begin() + 600, out.end()));
    // Adds up the three reads: 1000 + 600 + 400.
    EXPECT_EQ(rig.counters().bulk_in_bytes, 2000u);
}

INSTANTIATE_TEST_SUITE_P(Speeds, ModelSpeed,
                         ::testing::Values(speed_case{"480", LIBUSB_SPEED_HIGH, 512, false},
                                           speed_case{"5000", LIBUSB_SPEED_SUPER, 1024, true},
                                           speed_case{"12", LIBUSB_SPEED_FULL, 64, false}));

// Standard and vendor requests on endpoint 0, and the rate of 8-byte
// round trips.
TEST(Model, ControlRequests) {
    model_rig rig;
    libusb_device_handle *h = rig.open();
    ASSERT_NE(h, nullptr);
    uint8_t buf[256];
    // 18 is the fixed size of a device descriptor. This one is requested over endpoint 0, while dd
    // below comes from libusb's own copy, so comparing them checks that both views agree.
    ASSERT_EQ(libusb_get_descriptor(h, LIBUSB_DT_DEVICE, 0, buf, sizeof buf), 18);
    libusb_device_descriptor dd;
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &dd), 0);
    // Descriptor fields are little-endian and << binds tighter than |. For vendor 0x1209 the bytes
    // are 0x09 and 0x12, and 0x09 | 0x12 << 8 gives 0x1209.
    EXPECT_EQ(buf[8] | buf[9] << 8, dd.idVendor);
    EXPECT_EQ(buf[10] | buf[11] << 8, dd.idProduct);
    libusb_config_descriptor *config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h), &config), 0);
    EXPECT_EQ(libusb_get_descriptor(h, LIBUSB_DT_CONFIG, 0, buf, sizeof buf), config->wTotalLength);
    libusb_free_config_descriptor(config);
    EXPECT_EQ(libusb_get_descriptor(h, LIBUSB_DT_CONFIG, 0, buf, 9), 9);  // cut to wLength
    unsigned char text[64];
    ASSERT_GT(libusb_get_string_descriptor_ascii(h, dd.iProduct, text, sizeof text), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(text), "USB Echo Model");
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 9, text, sizeof text), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_control_transfer(h, 0x80, LIBUSB_REQUEST_GET_CONFIGURATION, 0, 0, buf, 1,
                                      kTimeoutMs),
              1);
    EXPECT_EQ(buf[0], 1);

    // The expected answer starts with the request's wValue and wIndex, low byte first: 0x1234
    // becomes 34 12 and 0xabcd becomes cd ab. The last four bytes are the same for this request
    // whatever its arguments.
    const uint8_t ping[8] = {0x34, 0x12, 0xcd, 0xab, 0xa5, 0x5a, 0xc3, 0x3c};
    ASSERT_EQ(
        libusb_control_transfer(h, 0xc0, USB_MODEL_REQ_PING, 0x1234, 0xabcd, buf, 8, kTimeoutMs),
        8);
    EXPECT_EQ(memcmp(buf, ping, 8), 0);
    uint8_t stored[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(libusb_control_transfer(h, 0x40, USB_MODEL_REQ_STORE, 0, 0, stored, 8, kTimeoutMs),
              8);
    // Request type 0xc0 reads from the device and 0x40 writes to it, both as vendor requests. 64
    // bytes are asked for, but just the 8 stored ones come back.
    ASSERT_EQ(libusb_control_transfer(h, 0xc0, USB_MODEL_REQ_STORE, 0, 0, buf, 64, kTimeoutMs), 8);
    EXPECT_EQ(memcmp(buf, stored, 8), 0);
    EXPECT_EQ(libusb_control_transfer(h, 0xc0, 0x77, 0, 0, buf, 8, kTimeoutMs), LIBUSB_ERROR_PIPE);
    usb_model_counters c = rig.counters();
    // Byte 1 of a setup packet is bRequest, so a request that the model stalls is still recorded.
    EXPECT_EQ(c.last_setup[1], 0x77);
    // Taken after the last single request, so the loop below must add exactly kTrips.
    uint64_t before = c.control_requests;

    constexpr int kTrips = 2000;
    auto start = std::chrono::steady_clock::now();
    int wrong = 0;
    for (int i = 0; i < kTrips; i++) {
        // The trip number travels as wValue and must come back in the first two bytes, so a stale
        // answer is noticed. Trip 300 is 0x012c and returns 2c 01. The numbers stay below 2000 and
        // fit in 16 bits. Mismatches are counted and checked once after the loop, which keeps
        // assertions out of the timed part.
        int n = libusb_control_transfer(h, 0xc0, USB_MODEL_REQ_PING, static_cast<uint16_t>(i), 0,
                                        buf, 8, kTimeoutMs);
        if (n != 8 || (buf[0] | buf[1] << 8) != i) wrong++;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(rig.counters().control_requests, before + kTrips);
    printf("[ figures  ] 8-byte control round trips: %.0f/s\n", kTrips / s);
    RecordProperty("control_round_trips_per_s", static_cast<int>(kTrips / s));
}

namespace {

// Derives each byte from its offset alone, so the reader can check data without a copy of what was
// sent. Folding in the higher bits makes blocks differ: offset 0 gives 0, offset 256 gives 1 and
// offset 16384 gives 0x40, so swapped or shifted blocks are noticed.
uint8_t stream_byte(size_t i) { return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16)); }

// A byte stream through the echo: OUT transfers write it, IN transfers read
// it back; every transfer resubmits itself from its callback.
struct echo_stream {
    // mu guards the counters here, which both callbacks and run() change. out_busy and in_busy
    // count submitted transfers whose callback has not run yet; both must reach 0 before anything
    // is freed. bad_at is the offset of the first wrong byte, with SIZE_MAX for none.
    size_t total, chunk;
    size_t sent = 0, received = 0, bad_at = SIZE_MAX;
    int out_busy = 0, in_busy = 0, errors = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<libusb_transfer *> outs, ins;
    std::vector<std::vector<uint8_t>> bufs;

    echo_stream(size_t total, size_t chunk) : total(total), chunk(chunk) {}

    // Under mu: the next piece of the stream into an OUT transfer.
    bool send_next(libusb_transfer *t) {
        if (sent >= total) return false;
        // The last piece may be shorter than chunk, so length is set on each submission. A total
        // of 40000 with chunks of 16384 goes out as 16384, 16384 and 7232. Once everything is sent
        // the function returns false and the transfer is not submitted again.
        size_t n = std::min(chunk, total - sent);
        for (size_t i = 0; i < n; i++) t->buffer[i] = stream_byte(sent + i);
        t->length = static_cast<int>(n);
        sent += n;
        if (libusb_submit_transfer(t) != 0) {
            errors++;
            return false;
        }
        out_busy++;
        return true;
    }
    static void LIBUSB_CALL on_out(libusb_transfer *t) {
        auto *s = static_cast<echo_stream *>(t->user_data);
        std::lock_guard<std::mutex> lk(s->mu);
        s->out_busy--;
        // A short write counts as an error, since the next piece would leave a gap in the stream
        // and put every later byte at the wrong offset.
        if (t->status != LIBUSB_TRANSFER_COMPLETED || t->actual_length != t->length)
            s->errors++;
        else
            s->send_next(t);
        s->cv.notify_all();
    }
    static void LIBUSB_CALL on_in(libusb_transfer *t) {
        auto *s = static_cast<echo_stream *>(t->user_data);
        std::lock_guard<std::mutex> lk(s->mu);
        s->in_busy--;
        if (t->status == LIBUSB_TRANSFER_COMPLETED) {
            // received is the stream offset of this transfer's first byte, which depends on IN
            // transfers completing in the order they were submitted. Checking stops at the first
            // mismatch, but bytes are still counted so that the stream can end.
            for (int i = 0; i < t->actual_length && s->bad_at == SIZE_MAX; i++)
                if (t->buffer[i] != stream_byte(s->received + static_cast<size_t>(i)))
                    s->bad_at = s->received + static_cast<size_t>(i);
            s->received += static_cast<size_t>(t->actual_length);
            // Progress goes by actual_length and not by transfers, because a read may return less
            // than a full chunk.
            if (s->received < s->total) {
                if (libusb_submit_transfer(t) == 0)
                    s->in_busy++;
                else
                    s->errors++;
            }
        } else if (t->status != LIBUSB_TRANSFER_CANCELLED) {
            s->errors++;
        }
        s->cv.notify_all();
    }

    // Runs the stream with `depth` transfers each way; seconds taken, or -1.
    double run(libusb_device_handle *h, int depth) {
        for (int i = 0; i < 2 * depth; i++) {
            // bufs may reallocate while it grows, but moving a vector keeps its heap storage in
            // place, so the data pointers given to earlier transfers stay valid.
            bufs.emplace_back(chunk);
            libusb_transfer *t = libusb_alloc_transfer(0);
            // The first depth transfers read and the rest write: with a depth of 64, 0 to 63 are
            // IN and 64 to 127 are OUT.
            bool in = i < depth;
            libusb_fill_bulk_transfer(t, h, in ? USB_MODEL_EP_BULK_IN : USB_MODEL_EP_BULK_OUT,
                                      bufs.back().data(), static_cast<int>(chunk),
                                      in ? on_in : on_out, this, 0);
            (in ? ins : outs).push_back(t);
        }
        auto start = std::chrono::steady_clock::now();
        // The lock is held over all the first submissions, so a callback that comes early blocks
        // until the wait below releases it and cannot decrement a counter before it was
        // incremented. Readers go in first, so the first bytes written find one waiting.
        std::unique_lock<std::mutex> lk(mu);
        for (libusb_transfer *t : ins) {
            if (libusb_submit_transfer(t) == 0)
                in_busy++;
            else
                errors++;
        }
        for (libusb_transfer *t : outs) send_next(t);
        // The last OUT callback may run after the last byte was read, hence the test on out_busy.
        // An error also ends the wait and makes whole true, so callers must look at errors as well
        // as at the returned time.
        bool whole = cv.wait_for(lk, std::chrono::seconds(60), [&] {
            return errors > 0 || (received >= total && out_busy == 0);
        });
        // The time is taken before the cancelling below, so the rate covers just the stream.
        double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // IN transfers still waiting for bytes that will not come.
        for (libusb_transfer *t : ins) libusb_cancel_transfer(t);
        bool drained = cv.wait_for(lk, std::chrono::milliseconds(kTimeoutMs),
                                   [&] { return in_busy == 0 && out_busy == 0; });
        lk.unlock();
        // Transfers are freed only once all callbacks have run. Otherwise they stay allocated,
        // because libusb may still be using them.
        if (drained) {
            for (libusb_transfer *t : ins) libusb_free_transfer(t);
            for (libusb_transfer *t : outs) libusb_free_transfer(t);
        }
        return whole && drained ? secs : -1;
    }
};

}  // namespace

// 8 MiB through the echo in 16 KiB transfers, 64 each way in flight, byte for
// byte; prints the rate.
TEST(Model, AsyncBulkEchoStream) {
    model_rig rig;
    libusb_device_handle *h = rig.open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    // 8 MiB in pieces of 16 KiB makes 512 writes, with up to 1 MiB in flight each way.
    echo_stream stream(8u << 20, 16384);
    double secs = stream.run(h, 64);
    ASSERT_GT(secs, 0);
    EXPECT_EQ(stream.errors, 0);
    EXPECT_EQ(stream.received, stream.total);
    EXPECT_EQ(stream.bad_at, SIZE_MAX);
    usb_model_counters c = rig.counters();
    EXPECT_EQ(c.bulk_out_bytes, stream.total);
    EXPECT_EQ(c.bulk_in_bytes, stream.total);
    EXPECT_EQ(c.bulk_in_pending, 0);
    // The cancelled spare readers count here too: each URB handed to the model has to be reaped,
    // however it ended.
    EXPECT_EQ(c.urbs_submitted, c.urbs_reaped);
    double mib = static_cast<double>(stream.total) / (1 << 20);
    printf("[ figures  ] bulk echo, 64 x 16 KiB in flight each way: %.1f MiB/s\n", mib / secs);
    RecordProperty("bulk_echo_mib_per_s", static_cast<int>(mib / secs));
}

// The interrupt endpoint completes only when the test fires it; a report
// fired with nothing waiting goes to the next transfer.
TEST(Model, InterruptCompletesOnFire) {
    model_rig rig;
    libusb_device_handle *h = rig.open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    async_transfer t;
    ASSERT_EQ(t.interrupt(h, USB_MODEL_EP_INT_IN, 64), 0);
    EXPECT_EQ(rig.counters().interrupt_pending, 1);  // submission returns once the model has it
    EXPECT_FALSE(t.finished());
    const uint8_t report[5] = {9, 8, 7, 6, 5};
    // The result tells whether a transfer was waiting for the report: true here, false for the one
    // fired below with nothing pending.
    EXPECT_TRUE(usb_model_interrupt_fire(rig.model.get(), report, sizeof report));
    ASSERT_EQ(t.wait(), LIBUSB_TRANSFER_COMPLETED);
    ASSERT_EQ(t.t->actual_length, 5);
    EXPECT_EQ(memcmp(t.buf.data(), report, 5), 0);

    EXPECT_FALSE(usb_model_interrupt_fire(rig.model.get(), report, 3));
    int got = 0;
    uint8_t buf[64];
    ASSERT_EQ(libusb_interrupt_transfer(h, USB_MODEL_EP_INT_IN, buf, sizeof buf, &got, kTimeoutMs),
              0);
    EXPECT_EQ(got, 3);
    // A report longer than the transfer overflows it.
    async_transfer small;
    ASSERT_EQ(small.interrupt(h, USB_MODEL_EP_INT_IN, 2), 0);
    EXPECT_TRUE(usb_model_interrupt_fire(rig.model.get(), report, sizeof report));
    // Five bytes were fired at a transfer with room for two.
    EXPECT_EQ(small.wait(), LIBUSB_TRANSFER_OVERFLOW);
}

// Isochronous IN and OUT on alternate setting 1, per packet.
TEST(Model, IsochronousPackets) {
    model_rig rig;
    libusb_device_handle *h = rig.open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 1), 0);
    {
        async_transfer off(1);  // alternate setting 0 has no such endpoint
        EXPECT_EQ(off.iso(h, USB_MODEL_EP_ISO_IN, {64}), LIBUSB_ERROR_IO);
    }
    // Selecting setting 1 makes the isochronous endpoints available; the same kind of submission
    // failed above under setting 0.
    ASSERT_EQ(libusb_set_interface_alt_setting(h, 1, 1), 0);
    EXPECT_EQ(rig.counters().alt_setting[1], 1);

    const std::vector<unsigned> lengths = {1024, 1024, 100, 1024, 512, 1024, 1024, 1024, 7, 1024};
    uint32_t n = 0;  // packet number since the alternate setting was chosen
    // n runs on across both rounds, 0 to 9 and then 10 to 19, which checks that the model keeps
    // numbering packets from one transfer to the next.
    for (int round = 0; round < 2; round++) {
        async_transfer in(static_cast<int>(lengths.size()));
        ASSERT_EQ(in.iso(h, USB_MODEL_EP_ISO_IN, lengths), 0);
        ASSERT_EQ(in.wait(), LIBUSB_TRANSFER_COMPLETED);
        for (size_t i = 0; i < lengths.size(); i++, n++) {
            SCOPED_TRACE("packet " + std::to_string(n));
            const libusb_iso_packet_descriptor &d = in.t->iso_packet_desc[i];
            usb_model_iso_packet want = usb_model_iso_in_packet(n, lengths[i]);
            // A single packet may carry an error while the transfer as a whole completes, so
            // status and length are checked per packet against the model's own prediction for that
            // number.
            EXPECT_EQ(d.status, want.status ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_COMPLETED);
            ASSERT_EQ(d.actual_length, want.actual);
            // Packets start at offsets made from the requested lengths, not the received ones, so
            // a short packet leaves a gap. Packet 3 starts at 1024 + 1024 + 100 = 2148.
            const uint8_t *p = libusb_get_iso_packet_buffer(in.t, static_cast<unsigned>(i));
            for (unsigned j = 0; j < d.actual_length; j++)
                ASSERT_EQ(p[j], usb_model_iso_in_byte(n, j)) << "byte " << j;
        }
    }
    {
        async_transfer big(1);  // longer than the endpoint's packet
        EXPECT_EQ(big.iso(h, USB_MODEL_EP_ISO_IN, {2000}), LIBUSB_ERROR_INVALID_PARAM);
    }

    const std::vector<unsigned> out_lengths = {10, 1024, 0, 300};
    // 1334 is 10 + 1024 + 0 + 300. The empty packet completes with length 0 and adds nothing to
    // the bytes the model collects.
    std::vector<uint8_t> data = bytes(1334, 5);
    async_transfer out(static_cast<int>(out_lengths.size()));
    ASSERT_EQ(out.iso(h, USB_MODEL_EP_ISO_OUT, out_lengths, data), 0);
    ASSERT_EQ(out.wait(), LIBUSB_TRANSFER_COMPLETED);
    for (size_t i = 0; i < out_lengths.size(); i++) {
        EXPECT_EQ(out.t->iso_packet_desc[i].status, LIBUSB_TRANSFER_COMPLETED);
        EXPECT_EQ(out.t->iso_packet_desc[i].actual_length, out_lengths[i]);
    }
    EXPECT_EQ(usb_model_iso_out(rig.model.get()), data);
}

// A halted endpoint stalls every transfer, pending ones too, until
// libusb_clear_halt.
TEST(Model, StallUntilClearHalt) {
    model_rig rig;
    libusb_device_handle *h = rig.open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    async_transfer pending;
    ASSERT_EQ(pending.bulk(h, USB_MODEL_EP_BULK_IN, std::vector<uint8_t>(512)), 0);
    EXPECT_FALSE(usb_model_stall(rig.model.get(), USB_MODEL_EP_ISO_IN));
    for (uint8_t ep : {USB_MODEL_EP_BULK_OUT, USB_MODEL_EP_BULK_IN, USB_MODEL_EP_INT_IN})
        ASSERT_TRUE(usb_model_stall(rig.model.get(), ep));
    EXPECT_EQ(pending.wait(), LIBUSB_TRANSFER_STALL);

    for (uint8_t ep : {USB_MODEL_EP_BULK_OUT, USB_MODEL_EP_BULK_IN, USB_MODEL_EP_INT_IN}) {
        SCOPED_TRACE(ep);
        async_transfer t;
        // bulk() is used for the interrupt endpoint as well; the model accepts the submission and
        // reports the halt as a stall at completion.
        ASSERT_EQ(t.bulk(h, ep, std::vector<uint8_t>(64)), 0);
        EXPECT_EQ(t.wait(), LIBUSB_TRANSFER_STALL);
        uint8_t status[2] = {};
        // Request type 0x82 is a standard read addressed to an endpoint, with its address in
        // wIndex. Bit 0 of the first status byte is the halt flag. The request uses endpoint 0, so
        // it works while the others are halted.
        ASSERT_EQ(libusb_control_transfer(h, 0x82, LIBUSB_REQUEST_GET_STATUS, 0, ep, status, 2,
                                          kTimeoutMs),
                  2);
        EXPECT_EQ(status[0], 1);
        ASSERT_EQ(libusb_clear_halt(h, ep), 0);
        EXPECT_EQ(rig.counters().last_clear_halt, ep);
        ASSERT_EQ(libusb_control_transfer(h, 0x82, LIBUSB_REQUEST_GET_STATUS, 0, ep, status, 2,
                                          kTimeoutMs),
                  2);
        EXPECT_EQ(status[0], 0);
    }
    EXPECT_EQ(rig.counters().clear_halts, 3);
    EXPECT_EQ(libusb_clear_halt(h, 0x85), LIBUSB_ERROR_NOT_FOUND);
    std::vector<uint8_t> out = bytes(100, 1), in(512);
    ASSERT_EQ(bulk_sync(h, USB_MODEL_EP_BULK_OUT, out), 0);
    ASSERT_EQ(bulk_sync(h, USB_MODEL_EP_BULK_IN, in), 0);
    // Exactly the 100 new bytes come back, so the 64 bytes sent to the halted OUT endpoint were
    // never queued.
    EXPECT_EQ(in, out);
}

// Cancelling a pending IN transfer discards its URB.
TEST(Model, CancelPendingTransfers) {
    model_rig rig;
    libusb_device_handle *h = rig.open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    async_transfer bulk, intr;
    ASSERT_EQ(bulk.bulk(h, USB_MODEL_EP_BULK_IN, std::vector<uint8_t>(16384)), 0);
    ASSERT_EQ(intr.interrupt(h, USB_MODEL_EP_INT_IN, 64), 0);
    EXPECT_EQ(libusb_cancel_transfer(bulk.t), 0);
    EXPECT_EQ(libusb_cancel_transfer(intr.t), 0);
    EXPECT_EQ(bulk.wait(), LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(intr.wait(), LIBUSB_TRANSFER_CANCELLED);
    usb_model_counters c = rig.counters();
    // Two discards for two transfers: the 16384-byte read went to the model as a single URB.
    EXPECT_EQ(c.urbs_discarded, 2u);
    EXPECT_EQ(c.bulk_in_pending + c.interrupt_pending, 0);
    // The device still echoes afterwards.
    std::vector<uint8_t> out = bytes(64, 2), in(64);
    ASSERT_EQ(bulk_sync(h, USB_MODEL_EP_BULK_OUT, out), 0);
    ASSERT_EQ(bulk_sync(h, USB_MODEL_EP_BULK_IN, in), 0);
    EXPECT_EQ(in, out);
}

// The device vanishes with transfers pending: they end with NO_DEVICE,
// later requests fail, and libusb's device list loses it.
TEST(Model, UnplugMidTransfer) {
    model_rig rig;
    libusb_device_handle *h = rig.open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    async_transfer bulk, intr;
    ASSERT_EQ(bulk.bulk(h, USB_MODEL_EP_BULK_IN, std::vector<uint8_t>(16384)), 0);
    ASSERT_EQ(intr.interrupt(h, USB_MODEL_EP_INT_IN, 64), 0);
    usb_model_unplug(rig.model.get());
    EXPECT_EQ(bulk.wait(), LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(intr.wait(), LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_TRUE(rig.counters().unplugged);

    async_transfer later;
    // Here the submission itself fails, so there is no completion to wait for and the destructor
    // just frees the transfer.
    EXPECT_EQ(later.bulk(h, USB_MODEL_EP_BULK_IN, std::vector<uint8_t>(64)),
              LIBUSB_ERROR_NO_DEVICE);
    std::vector<uint8_t> out(8);
    EXPECT_EQ(bulk_sync(h, USB_MODEL_EP_BULK_OUT, out), LIBUSB_ERROR_NO_DEVICE);
    uint8_t buf[8];
    EXPECT_EQ(libusb_control_transfer(h, 0xc0, USB_MODEL_REQ_PING, 0, 0, buf, 8, kTimeoutMs),
              LIBUSB_ERROR_NO_DEVICE);
    // Interface 1 is used because libusb answers a repeated claim of an interface it already
    // holds, such as 0, without asking the kernel.
    EXPECT_EQ(libusb_claim_interface(h, 1), LIBUSB_ERROR_NO_DEVICE);

    // libusb's hot-plug monitor takes the device off its list.
    bool listed = true;
    // The removal is noticed on another thread, so the list is polled: 500 tries 10 ms apart,
    // about 5 s. The loop ends when the list is empty, which works because the model is the one
    // device on this bus.
    for (int i = 0; i < 500 && listed; i++) {
        libusb_device **list = nullptr;
        listed = libusb_get_device_list(rig.ctx, &list) > 0;
        libusb_free_device_list(list, 1);
        if (listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(listed);
}

// Alternate settings, configurations and resets reach the model and keep the
// kernel's rules.
TEST(Model, InterfaceConfigurationAndReset) {
    model_rig rig;
    libusb_device_handle *h = rig.open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    ASSERT_EQ(libusb_claim_interface(h, 1), 0);
    // claimed is a bit mask by interface number: bits 0 and 1 make 3.
    EXPECT_EQ(rig.counters().claimed, 3u);
    ASSERT_EQ(libusb_set_interface_alt_setting(h, 1, 1), 0);
    EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 1), LIBUSB_ERROR_NOT_FOUND);
    usb_model_counters c = rig.counters();
    // The refused call for interface 0 is not counted.
    EXPECT_EQ(c.set_interface_calls, 1);
    EXPECT_EQ(c.alt_setting[1], 1);

    // A pending transfer ends when its interface's setting changes.
    async_transfer pending;
    ASSERT_EQ(pending.bulk(h, USB_MODEL_EP_BULK_IN, std::vector<uint8_t>(512)), 0);
    // Choosing the setting that is already active is enough to end the pending transfer.
    ASSERT_EQ(libusb_set_interface_alt_setting(h, 0, 0), 0);
    EXPECT_EQ(pending.wait(), LIBUSB_TRANSFER_NO_DEVICE);  // -ESHUTDOWN, as the kernel reports

    EXPECT_EQ(libusb_set_configuration(h, 1), LIBUSB_ERROR_BUSY);  // interfaces claimed
    ASSERT_EQ(libusb_release_interface(h, 0), 0);
    ASSERT_EQ(libusb_release_interface(h, 1), 0);
    EXPECT_EQ(rig.counters().releases, 2);
    ASSERT_EQ(libusb_set_configuration(h, 0), 0);
    int value = -1;
    ASSERT_EQ(libusb_get_configuration(h, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(libusb_set_configuration(h, 1), 0);
    ASSERT_EQ(libusb_get_configuration(h, &value), 0);
    EXPECT_EQ(value, 1);
    c = rig.counters();
    // Counts the changes to 0 and back to 1; the attempt refused as busy is not included.
    EXPECT_EQ(c.set_configuration_calls, 2);
    EXPECT_EQ(c.configuration, 1);
    // Setting 1 was chosen earlier, so this shows that configuring the device again returns the
    // interface to setting 0.
    EXPECT_EQ(c.alt_setting[1], 0);

    // A reset drops queued bytes; libusb claims the interface again after it.
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    std::vector<uint8_t> out = bytes(100, 4);
    ASSERT_EQ(bulk_sync(h, USB_MODEL_EP_BULK_OUT, out), 0);
    int claims = rig.counters().claims;
    ASSERT_EQ(libusb_reset_device(h), 0);
    c = rig.counters();
    EXPECT_EQ(c.resets, 1);
    EXPECT_EQ(c.claims, claims + 1);
    EXPECT_EQ(c.claimed, 1u);
    EXPECT_EQ(c.echo_queued, 0u);
    ASSERT_EQ(bulk_sync(h, USB_MODEL_EP_BULK_OUT, out), 0);
    std::vector<uint8_t> in(512);
    ASSERT_EQ(bulk_sync(h, USB_MODEL_EP_BULK_IN, in), 0);
    // Only the bytes written after the reset come back; had the first 100 survived, the read would
    // return 200.
    EXPECT_EQ(in, out);
}

// Kernel driver detach and attach, by hand and automatic, and claims per
// open file.
TEST(Model, KernelDriverAndClaimsPerFile) {
    usb_model_config cfg;
    cfg.kernel_driver = "echo_drv";
    model_rig rig(cfg);
    libusb_device_handle *h = rig.open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    ASSERT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);  // usbfs holds it
    ASSERT_EQ(libusb_release_interface(h, 0), 0);
    ASSERT_EQ(libusb_attach_kernel_driver(h, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
    usb_model_counters c = rig.counters();
    EXPECT_EQ(c.driver_detaches, 1);
    EXPECT_EQ(c.driver_attaches, 1);

    ASSERT_EQ(libusb_set_auto_detach_kernel_driver(h, 1), 0);
    ASSERT_EQ(libusb_claim_interface(h, 1), 0);
    // With automatic detach on, the claim detaches the driver and the release attaches it again,
    // so each counter moves from 1 to 2 without an explicit call.
    EXPECT_EQ(rig.counters().driver_detaches, 2);
    ASSERT_EQ(libusb_release_interface(h, 1), 0);
    EXPECT_EQ(rig.counters().driver_attaches, 2);
    EXPECT_EQ(libusb_kernel_driver_active(h, 1), 1);

    // A second open file cannot take an interface the first holds, until
    // the first is closed.
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    libusb_device_handle *h2 = rig.open();
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(libusb_claim_interface(h2, 0), LIBUSB_ERROR_BUSY);
    rig.close(h);
    // Waits until the model has registered the close, so that the claim below is not made too
    // early.
    ASSERT_TRUE(
        usb_model_wait(rig.model.get(), [](const usb_model_counters &k) { return k.closes == 1; }));
    // Automatic detach was set on h alone. This claim succeeds because the driver detached for h
    // was not bound again when h closed without a release.
    EXPECT_EQ(libusb_claim_interface(h2, 0), 0);
}

// A device without a kernel driver: detaching and attaching find none.
TEST(Model, NoKernelDriver) {
    model_rig rig;
    libusb_device_handle *h = rig.open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_attach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(libusb_set_auto_detach_kernel_driver(h, 1), 0);
    // Automatic detach finds no driver to remove, and the claim goes through all the same.
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
}

// The blocking reap, which libusb never uses, through bare usbfs ioctls: it
// waits for a completion, or fails once the device is gone.
TEST(Model, BlockingReap) {
    fake_usb_bus bus{{}};
    usb_model_ptr model(usb_model_plug(bus));
    ASSERT_TRUE(model);
    int fd = open("/dev/bus/usb/001/002", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t buf[64] = {};
    // urb and buf belong to the kernel side from submission until the URB is reaped, so they live
    // in the test's own scope.
    usbdevfs_urb urb;
    memset(&urb, 0, sizeof urb);
    urb.type = USBDEVFS_URB_TYPE_INTERRUPT;
    urb.endpoint = USB_MODEL_EP_INT_IN;
    urb.buffer = buf;
    urb.buffer_length = sizeof buf;
    ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &urb), 0);
    // Holds once a thread is blocked in the reap, so each event below is triggered while the call
    // is really waiting.
    auto one_waiting = [](const usb_model_counters &c) { return c.reaps_waiting == 1; };

    void *reaped = nullptr;
    int r = -2, err = 0;
    std::thread reaper([&] {
        r = ioctl(fd, USBDEVFS_REAPURB, &reaped);
        // errno is per thread, so it has to be copied here for the test thread to see it.
        err = errno;
    });
    bool waited = usb_model_wait(model.get(), one_waiting);
    const uint8_t report[3] = {1, 2, 3};
    EXPECT_TRUE(usb_model_interrupt_fire(model.get(), report, sizeof report));
    reaper.join();
    // The result of the wait is checked after join: a failing ASSERT before it would return and
    // destroy a joinable thread, which terminates the program.
    EXPECT_TRUE(waited);
    ASSERT_EQ(r, 0) << strerror(err);
    EXPECT_EQ(reaped, &urb);
    EXPECT_EQ(urb.status, 0);
    ASSERT_EQ(urb.actual_length, 3);
    EXPECT_EQ(memcmp(buf, report, 3), 0);

    // No URB is outstanding this time, so the unplug is what ends the call. r and err can be
    // reused because the first thread has been joined.
    std::thread reaper2([&] {
        r = ioctl(fd, USBDEVFS_REAPURB, &reaped);
        err = errno;
    });
    waited = usb_model_wait(model.get(), one_waiting);
    usb_model_unplug(model.get());
    reaper2.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, ENODEV);
    close(fd);
}
