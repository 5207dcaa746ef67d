// The USB/IP URB stream that follows a successful import (protocol 0x0111):
// the 48-byte header of USBIP_CMD_SUBMIT, USBIP_RET_SUBMIT, USBIP_CMD_UNLINK
// and USBIP_RET_UNLINK, the 16-byte isochronous packet descriptor, and the
// Linux numbering of the statuses they carry. All fields are big-endian on
// the wire. Stateless: the server's URB engine and any client use the same
// encoder and decoder (urb_protocol.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t kUsbipCmdSubmit = 0x1;
constexpr uint32_t kUsbipCmdUnlink = 0x2;
constexpr uint32_t kUsbipRetSubmit = 0x3;
constexpr uint32_t kUsbipRetUnlink = 0x4;

constexpr uint32_t kUsbipDirOut = 0;
constexpr uint32_t kUsbipDirIn = 1;

constexpr size_t kUrbHeaderSize = 48;
constexpr size_t kIsoDescriptorSize = 16;

// The most isochronous packets one URB may carry, as the kernel's host
// driver allows; a command with more breaks the framing.
constexpr int32_t kMaxIsoPackets = 1024;
// The longest transfer buffer accepted: the kernel's usbfs default cap.
constexpr uint32_t kMaxTransferLength = 16u * 1024 * 1024;

// URB transfer flags (Linux numbering) that the engine acts on.
constexpr uint32_t kUrbShortNotOk = 0x0001;
constexpr uint32_t kUrbZeroPacket = 0x0040;

// Statuses go on the wire in Linux's errno numbering whatever the host's.
namespace linux_err {
constexpr int32_t kENOENT = -2;
constexpr int32_t kENOMEM = -12;
constexpr int32_t kEBUSY = -16;
constexpr int32_t kEXDEV = -18;
constexpr int32_t kENODEV = -19;
constexpr int32_t kEINVAL = -22;
constexpr int32_t kEPIPE = -32;
constexpr int32_t kETIME = -62;
constexpr int32_t kEPROTO = -71;
constexpr int32_t kEOVERFLOW = -75;
constexpr int32_t kECONNRESET = -104;
constexpr int32_t kESHUTDOWN = -108;
constexpr int32_t kETIMEDOUT = -110;
constexpr int32_t kEREMOTEIO = -121;
}  // namespace linux_err

// One header of the URB stream. Which fields a message carries depends on
// its command; the encoder writes only those (and zeros elsewhere), the
// decoder fills only those (and zeros the rest).
struct urb_header {
    // Every command.
    uint32_t command;
    uint32_t seqnum;
    uint32_t devid;      // (busnum << 16) | devnum in requests, 0 in replies
    uint32_t direction;  // kUsbipDirOut or kUsbipDirIn; 0 in replies
    uint32_t ep;         // endpoint number 0..15; 0 in replies
    // CMD_SUBMIT.
    uint32_t transfer_flags;
    uint32_t transfer_buffer_length;
    int32_t interval;
    uint8_t setup[8];
    // CMD_SUBMIT and RET_SUBMIT.
    int32_t start_frame;
    int32_t number_of_packets;  // 0xffffffff (or 0) outside isochronous transfers
    // RET_SUBMIT and RET_UNLINK.
    int32_t status;
    // RET_SUBMIT.
    uint32_t actual_length;
    int32_t error_count;
    // CMD_UNLINK.
    uint32_t unlink_seqnum;
};

struct iso_packet {
    uint32_t offset;
    uint32_t length;
    uint32_t actual_length;
    int32_t status;
};

// Writes the 48 bytes of `h` for its command. An unknown command writes the
// five common fields and zeros.
void urb_header_encode(const urb_header &h, unsigned char *out);
// Reads 48 bytes. 0, or -1 when the command is none of the four (the fields
// that were read are still filled in).
int urb_header_decode(const unsigned char *in, urb_header *h);

void iso_packet_encode(const iso_packet &p, unsigned char *out);
void iso_packet_decode(const unsigned char *in, iso_packet *p);
