// Internal interface of the relay module (usbip_relay) for the tests.
// Nothing here is exported.
#pragma once

// Accepted relay sockets not yet closed, from every run: the figure that the
// relay's connection limit (1,024) is tested against.
int relay_connection_count();
