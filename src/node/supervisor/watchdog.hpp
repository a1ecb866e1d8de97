// The watchdog of a running server: it watches the one child its start launched, and when that
// child has died (and no restart or exit took over meanwhile) it reports the crash, stops what
// is left and starts the server again.
#pragma once

#include <chrono>

namespace node {

// Starts the watchdog of the child that the slot holds now; it watches that child only.
void spawn_watchdog_thread();

// The pause between two looks at the child: 30 s.
std::chrono::milliseconds watchdog_interval();
// The pause between seeing the child dead and restarting: 5 s.
std::chrono::milliseconds watchdog_restart_delay();
#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_watchdog_interval(std::chrono::milliseconds interval);
void set_watchdog_restart_delay(std::chrono::milliseconds delay);
}  // namespace testing
#endif

}  // namespace node
