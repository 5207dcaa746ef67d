/*
 * Takes control signals by waiting for them instead of in handlers, so that the callbacks run as
 * ordinary code and may print. enter_foreground must block the signals first; the wait functions
 * and the signalfd then collect the pending ones.
 */
#include "foreground.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <time.h>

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

// Runs the action a signal that does not stop asks for; false for a stop.
bool handled(int sig, const std::function<void()> &on_usr1, const std::function<void()> &on_hup) {
    // An empty on_hup makes SIGHUP a stop, like SIGINT and SIGTERM. on_usr1 has no such test and
    // must be callable.
    if (sig == SIGUSR1)
        on_usr1();
    else if (sig == SIGHUP && on_hup)
        on_hup();
    else
        return false;
    fflush(stdout);
    fflush(stderr);
    return true;
}

}  // namespace

void enter_foreground() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = control_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop(const std::function<void()> &on_usr1, const std::function<void()> &on_hup) {
    sigset_t set = control_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (!handled(sig, on_usr1, on_hup)) return sig;
    }
}

int wait_for_stop_every(const std::function<void()> &on_usr1, const std::function<void()> &every,
                        int period_ms, const std::function<void()> &on_hup) {
    sigset_t set = control_signals();
    // 1500 ms becomes 1 s and 500000000 ns, since tv_nsec must stay below one second.
    const timespec period{period_ms / 1000, (period_ms % 1000) * 1000000L};
    for (;;) {
        // Runs before the first wait and again after each handled signal, so two calls can be
        // closer than a period.
        every();
        fflush(stdout);
        int sig = sigtimedwait(&set, nullptr, &period);
        if (sig < 0) continue;  // the period passed, or an interruption
        if (!handled(sig, on_usr1, on_hup)) return sig;
    }
}

int stop_signal_fd() {
    sigset_t set = control_signals();
    // SIGUSR1 asks for no stop, so it must not make the descriptor readable.
    sigdelset(&set, SIGUSR1);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

bool supervised() {
    auto set = [](const char *name) {
        const char *v = getenv(name);
        return v && *v;
    };
    return set("JOURNAL_STREAM") || set("INVOCATION_ID");
}

}  // namespace kelvarin
