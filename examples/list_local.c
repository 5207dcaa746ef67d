/* A minimal host of the library, in plain C: initialise, print the local
 * USB devices as JSON, clean up. */
#include <stdio.h>
#include <string.h>

#include "usbip.h"

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        printf("usage: %s\nPrints the local USB devices as JSON (USB/IP protocol 0x%04x).\n",
               argv[0], usbip_protocol_version());
        return 0;
    }
    if (usbip_init() != 0) {
        fprintf(stderr, "usbip_init: %s\n", usbip_last_error());
        return 1;
    }
    printf("%d local USB device(s)\n%s\n", usbip_local_device_count(), usbip_list_local_devices());
    usbip_cleanup();
    return 0;
}
