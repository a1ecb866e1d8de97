// The recording's two channels to its owner, each on a thread of its own: request lines read
// from standard input into the request queue, and queued status lines written to standard
// output. Either side ending (input closed or invalid, output failed) is noted in `Control`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "worker/control.hpp"

namespace worker {

// Reads requests until input ends, a line is invalid or a stop arrives.
void read_requests(std::shared_ptr<Control> control, std::shared_ptr<Requests> requests);
// Writes queued lines until the producer goes or a write fails, acknowledging each.
void write_outputs(std::shared_ptr<Control> control, std::shared_ptr<Outputs> outputs);

// Waits (until `deadline`) for every line queued so far to be written: nothing when it was,
// else the reason for the preview's failure ("control_output_overflow" or
// "control_output_closed").
std::optional<std::string> flush_output(Outputs& outputs, Clock::time_point deadline);

}  // namespace worker
