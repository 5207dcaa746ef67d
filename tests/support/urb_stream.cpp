#include "urb_stream.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>

#include "usb_model.h"

// Several MiB both ways in 16 KiB URBs with 64 in flight, intact.
void urb_stream_bulk(urb_client &c, const urb_bytes &payload) {
    constexpr size_t kChunk = 16384;
    constexpr int kWindow = 64;
    const size_t chunks = payload.size() / kChunk;
    // OUT: the echo queues every byte.
    size_t sent = 0, done = 0;
    urb_reply r;
    while (done < chunks) {
        while (sent < chunks && sent - done < kWindow) {
            urb_request q;
            q.endpoint = USB_MODEL_EP_BULK_OUT;
            q.data.assign(payload.begin() + sent * kChunk, payload.begin() + (sent + 1) * kChunk);
            ASSERT_NE(c.submit(q), 0u);
            sent++;
        }
        ASSERT_TRUE(c.read(&r)) << done;
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.actual, kChunk);
        done++;
    }
    // IN: replies come in completion order, which is submission order on
    // one endpoint; reassembled by sequence number all the same.
    std::map<uint32_t, size_t> index;
    urb_bytes back(payload.size());
    sent = done = 0;
    while (done < chunks) {
        while (sent < chunks && sent - done < kWindow) {
            urb_request q;
            q.endpoint = USB_MODEL_EP_BULK_IN;
            q.length = kChunk;
            uint32_t seq = c.submit(q);
            ASSERT_NE(seq, 0u);
            index[seq] = sent++;
        }
        ASSERT_TRUE(c.read(&r)) << done;
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.data.size(), kChunk);
        memcpy(back.data() + index.at(r.seqnum) * kChunk, r.data.data(), kChunk);
        done++;
    }
    EXPECT_TRUE(back == payload);
}
