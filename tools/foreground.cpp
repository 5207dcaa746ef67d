#include "foreground.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

namespace kelvarin {

namespace {

sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

void enter_foreground() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = control_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop(const std::function<void()> &on_usr1, const std::function<void()> &on_hup,
                  const std::function<void()> &every_second) {
    sigset_t set = control_signals();
    for (;;) {
        int sig = 0;
        if (every_second) {
            const timespec second = {1, 0};
            sig = sigtimedwait(&set, nullptr, &second);
            if (sig < 0) {
                every_second();
                fflush(stdout);
                continue;
            }
        } else if (sigwait(&set, &sig) != 0) {
            continue;
        }
        if (sig == SIGUSR1 || sig == SIGHUP) {
            (sig == SIGUSR1 ? on_usr1 : on_hup)();
            fflush(stdout);
            fflush(stderr);
            continue;
        }
        return sig;
    }
}

bool supervised() {
    auto set = [](const char *name) {
        const char *v = getenv(name);
        return v && *v;
    };
    return set("JOURNAL_STREAM") || set("INVOCATION_ID");
}

}  // namespace kelvarin
