// The power platform on logind (org.freedesktop.login1 on the system bus).
//
// The prevent-sleep assertion is an "idle"/"block" inhibitor, held as the descriptor logind
// hands out and released by closing it; at most one exists. The sleep monitor holds a "sleep"
// delay inhibitor so that the will-sleep report reaches the local web server before the
// machine sleeps: on PrepareForSleep(true) it reports and then closes the delay inhibitor (that
// is logind's acknowledgement), on PrepareForSleep(false) it reports the wake and takes a new
// one. Every D-Bus call has a bound; without a system bus or logind the monitor does not start.
#pragma once

#include <expected>
#include <string>

namespace power::platform {

// Starts the "power-sleep-monitor" thread and waits at most 5 s for it to report that it is
// subscribed; true only then (a thread still starting after 5 s keeps running).
bool start_sleep_monitor();

// Takes the idle inhibitor unless it is held already: true, or the error text.
std::expected<bool, std::string> acquire();

// Releases the idle inhibitor if held; reports its own problems and never fails.
void release();

}  // namespace power::platform
