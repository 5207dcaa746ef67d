// Internal interface of the client queries (usbip_client).
#pragma once

#include "usbip.h"

// Renders the first `count` records as a JSON array into the calling thread's
// list buffer, the one that the list queries return. count <= 0 gives "[]".
// Never null.
const char *format_devices_json(const usbip_device *devices, int count);
