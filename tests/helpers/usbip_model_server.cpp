// A sharing server with traffic on, in a process of its own, serving the
// model device that moves data (bus id 1-1), for command-line tests that
// drive URBs. Run it with umockdev's preload.
//   usbip_model_server PORT PASSWORD TLS [inherited] [CERT KEY]
// PASSWORD "" means none; TLS is 0 or 1. With "inherited" it plugs no device
// of its own but serves the one its parent's fake bus holds (the bus and the
// model's answers come through umockdev's environment), so that the device
// outlives the server. With CERT and KEY (PEM files, made when missing) the
// TLS identity lasts across runs. Prints "FINGERPRINT
// <hex>" with TLS, then "READY" once it listens ("READY <port>" for PORT 0,
// the kernel's choice), or "ERROR <reason>" and exits 1; it stops on
// SIGTERM.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_usb.h"
#include "traffic_env.h"
#include "usb_model.h"
#include "usbip.h"

namespace {

std::string read_text(const char *path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The identity in CERT and KEY, made first when either is missing.
int use_identity(const char *cert, const char *key) {
    std::string c = read_text(cert), k = read_text(key);
    if (c.empty() || k.empty()) {
        char cert_pem[4096], key_pem[4096];
        if (usbip_tls_generate_identity(cert_pem, sizeof cert_pem, key_pem, sizeof key_pem) != 0)
            return -1;
        std::ofstream(cert) << cert_pem;
        std::ofstream(key) << key_pem;
        c = cert_pem;
        k = key_pem;
    }
    return usbip_server_set_tls_identity(c.c_str(), k.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    const bool inherited = argc > 4 && strcmp(argv[4], "inherited") == 0;
    const int rest = argc - 4 - (inherited ? 1 : 0);  // CERT KEY, or nothing
    if (argc < 4 || (rest != 0 && rest != 2)) {
        fprintf(stderr, "usage: %s PORT PASSWORD TLS [inherited] [CERT KEY]\n", argv[0]);
        return 2;
    }
    const char *cert = rest == 2 ? argv[argc - 2] : nullptr;
    const char *key = rest == 2 ? argv[argc - 1] : nullptr;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    int sfd = signalfd(-1, &term, SFD_CLOEXEC);

    std::unique_ptr<fake_usb_bus> bus;
    usb_model_ptr model;
    if (!inherited) {
        bus = std::make_unique<fake_usb_bus>(std::vector<fake_device>{});
        model.reset(usb_model_plug_default(*bus));
    }
    if ((!inherited && !model) || usbip_init() != 0) {
        printf("ERROR %s\n",
               inherited || model ? usbip_last_error() : "the model device could not be plugged");
        return 1;
    }
    usbip_server_set_traffic(1);
    if ((cert && use_identity(cert, key) != 0) || usbip_server_share("1-1") != 0 ||
        usbip_server_start(atoi(argv[1]), argv[2], atoi(argv[3])) != 0) {
        printf("ERROR %s\n", usbip_last_error());
        usbip_cleanup();
        return 1;
    }
    if (const char *fp = usbip_server_tls_fingerprint()) printf("FINGERPRINT %s\n", fp);
    if (atoi(argv[1]) == 0)
        printf("READY %d\n", usbip_server_port());
    else
        printf("READY\n");
    fflush(stdout);

    pollfd p = {sfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    usbip_cleanup();
    return 0;
}
