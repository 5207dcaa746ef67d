// Encoder and decoder of the URB stream's headers and isochronous packet
// descriptors. No state.
#include <string.h>

#include "internal.h"
#include "urb_protocol.h"
#include "wire_bytes.h"

namespace {

// The cast keeps the two's complement bit pattern, so a status of -32 goes out as 0xffffffe0 and
// get_s32 turns it back into -32.
void put_s32(unsigned char *p, int32_t v) { put32(p, static_cast<uint32_t>(v)); }
int32_t get_s32(const unsigned char *p) { return static_cast<int32_t>(get32(p)); }

}  // namespace

void urb_header_encode(const urb_header &h, unsigned char *out) {
    // Clearing first matters because the cases below fill different amounts: RET_UNLINK writes 4
    // of the 28 bytes after the common fields, and the other 24 must not carry stale memory.
    memset(out, 0, kUrbHeaderSize);
    put32(out, h.command);
    put32(out + 4, h.seqnum);
    put32(out + 8, h.devid);
    put32(out + 12, h.direction);
    put32(out + 16, h.ep);
    // Five 4-byte fields end at byte 20. CMD_SUBMIT fills the rest exactly: five more words and 8
    // setup bytes reach 48.
    unsigned char *u = out + 20;
    switch (h.command) {
        case kUsbipCmdSubmit:
            put32(u, h.transfer_flags);
            put32(u + 4, h.transfer_buffer_length);
            put_s32(u + 8, h.start_frame);
            put_s32(u + 12, h.number_of_packets);
            put_s32(u + 16, h.interval);
            // Setup bytes are copied in the order they stand, since a USB setup packet has its own
            // little-endian fields.
            memcpy(u + 20, h.setup, sizeof h.setup);
            break;
        case kUsbipRetSubmit:
            put_s32(u, h.status);
            put32(u + 4, h.actual_length);
            put_s32(u + 8, h.start_frame);
            put_s32(u + 12, h.number_of_packets);
            put_s32(u + 16, h.error_count);
            break;
        case kUsbipCmdUnlink: put32(u, h.unlink_seqnum); break;
        case kUsbipRetUnlink: put_s32(u, h.status); break;
        default: break;
    }
}

int urb_header_decode(const unsigned char *in, urb_header *h) {
    // Fields the command lacks read as zero, even when the caller reuses a header.
    memset(h, 0, sizeof *h);
    h->command = get32(in);
    h->seqnum = get32(in + 4);
    h->devid = get32(in + 8);
    h->direction = get32(in + 12);
    h->ep = get32(in + 16);
    const unsigned char *u = in + 20;
    switch (h->command) {
        case kUsbipCmdSubmit:
            h->transfer_flags = get32(u);
            h->transfer_buffer_length = get32(u + 4);
            h->start_frame = get_s32(u + 8);
            // Signed, so 0xffffffff on the wire becomes -1 here.
            h->number_of_packets = get_s32(u + 12);
            h->interval = get_s32(u + 16);
            memcpy(h->setup, u + 20, sizeof h->setup);
            return 0;
        case kUsbipRetSubmit:
            h->status = get_s32(u);
            h->actual_length = get32(u + 4);
            h->start_frame = get_s32(u + 8);
            h->number_of_packets = get_s32(u + 12);
            h->error_count = get_s32(u + 16);
            return 0;
        case kUsbipCmdUnlink: h->unlink_seqnum = get32(u); return 0;
        case kUsbipRetUnlink: h->status = get_s32(u); return 0;
        default: return -1;
    }
}

void iso_packet_encode(const iso_packet &p, unsigned char *out) {
    put32(out, p.offset);
    put32(out + 4, p.length);
    put32(out + 8, p.actual_length);
    put_s32(out + 12, p.status);
}

// All four fields are assigned, so `p` needs no clearing beforehand; `in` must hold
// kIsoDescriptorSize bytes.
void iso_packet_decode(const unsigned char *in, iso_packet *p) {
    p->offset = get32(in);
    p->length = get32(in + 4);
    p->actual_length = get32(in + 8);
    p->status = get_s32(in + 12);
}
