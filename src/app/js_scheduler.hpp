// Stops the local web server's job scheduler over loopback HTTP before the server is stopped.
#pragma once

#include <chrono>
#include <string>

namespace js_scheduler {

// The scheduler's stop address on the local web server.
std::string scheduler_stop_url();

// POSTs to `url` with no body; reports the outcome on standard output. Never fails.
void stop_scheduler_at(const std::string& url, std::chrono::milliseconds timeout);

// POST http://127.0.0.1:3415/api/scheduled-jobs/internal/scheduler with a 2 s time-out.
void stop_js_scheduler();

}  // namespace js_scheduler
