// The recording's watchdog, on a thread of its own: ends the process with status 70 when the
// start or the stop takes too long (no frames 10 s after start, or not finished 3 s after the
// owner's input ended) and with 71 when the control loop stops beating for 10 s after frames
// arrived. A check that comes more than a second late means the machine or the process was
// paused; the engine-stall deadline then waits for a grace period.
#pragma once

#include <memory>

#include "worker/control.hpp"

namespace worker {

// Watches until `control->watchdog_done`.
void watch(std::shared_ptr<Control> control);

}  // namespace worker
