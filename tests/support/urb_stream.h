// Streams that the tests drive through an imported device: several MiB of
// bulk data through the model device's echo, both ways.
#pragma once

#include "urb_client.h"

// Sends the payload (a whole number of 16 KiB chunks) to the echo's bulk OUT
// endpoint and reads it back from bulk IN, 64 URBs in flight each way, and
// expects it intact (gtest failures otherwise).
void urb_stream_bulk(urb_client &c, const urb_bytes &payload);
