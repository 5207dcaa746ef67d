// serve and relay run in the foreground until a stop signal.
#pragma once

#include <functional>

namespace kelvarin {

// Call before the library starts any thread (they inherit the mask): blocks
// SIGINT, SIGTERM, SIGHUP and SIGUSR1 in every thread, to be taken by
// wait_for_stop, and ignores SIGPIPE, so that a reader of our output going
// away (`kelvarin relay | head -1`) costs that output, not the service.
void enter_foreground();

// Waits for a stop signal and returns it, running ON_USR1 for every SIGUSR1
// before it. With ON_HUP, SIGHUP runs it instead of stopping.
int wait_for_stop(const std::function<void()> &on_usr1, const std::function<void()> &on_hup = {});

// As wait_for_stop, also running EVERY at least each PERIOD_MS.
int wait_for_stop_every(const std::function<void()> &on_usr1, const std::function<void()> &every,
                        int period_ms, const std::function<void()> &on_hup = {});

// A descriptor that becomes readable when a stop signal arrives (a signalfd
// of the signals enter_foreground blocked), for loops that wait on
// descriptors; -1 when it cannot be made.
int stop_signal_fd();

// True when a service manager runs us: systemd sets JOURNAL_STREAM when our
// output goes to the journal and INVOCATION_ID in every unit. Output is then
// one line per event, without the hints meant for a terminal, and without
// times, which the journal adds.
bool supervised();

}  // namespace kelvarin
