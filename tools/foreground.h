// serve and relay run in the foreground until a stop signal.
#pragma once

#include <functional>

namespace kelvarin {

// Call before the library starts any thread (they inherit the mask): blocks
// SIGINT, SIGTERM, SIGHUP and SIGUSR1 in every thread, to be taken by
// wait_for_stop, and ignores SIGPIPE, so that a reader of our output going
// away (`kelvarin relay | head -1`) costs that output, not the service.
void enter_foreground();

// Waits for a stop signal (SIGINT or SIGTERM) and returns it, running ON_USR1
// for every SIGUSR1 and ON_HUP for every SIGHUP before it, and EVERY_SECOND
// (when given) about once a second meanwhile.
int wait_for_stop(const std::function<void()> &on_usr1, const std::function<void()> &on_hup,
                  const std::function<void()> &every_second = {});

// True when a service manager runs us: systemd sets JOURNAL_STREAM when our
// output goes to the journal and INVOCATION_ID in every unit. Output is then
// one line per event, without the hints meant for a terminal, and without
// times, which the journal adds.
bool supervised();

}  // namespace kelvarin
