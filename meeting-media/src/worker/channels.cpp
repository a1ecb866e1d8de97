/*
 * One loop feeds requests to the control loop and another writes out its answers, through bounded
 * queues and the flags in Control. A stop bypasses the request queue and travels as stop_id. On
 * leaving, each loop closes its own end of its queue.
 */
#include "worker/channels.hpp"

#include <unistd.h>

#include <thread>

#include "base/console.hpp"

namespace worker {

void read_requests(std::shared_ptr<Control> control, std::shared_ptr<Requests> requests) {
  RequestReader reader(STDIN_FILENO);
  while (true) {
    auto next = reader.next();
    if (next.kind == RequestReader::Kind::end) break;
    if (next.kind == RequestReader::Kind::invalid) {
      // Set before end_input below, so a control loop that sees the input ended also finds the
      // reason.
      control->input_failed = true;
      break;
    }
    if (next.request.command == Command::stop) {
      std::uint64_t expected = 0;
      control->stop_id.compare_exchange_strong(expected, next.request.id);
      break;
    }
    // The flag carries the wish even when a full queue refuses the request.
    if (next.request.command == Command::disable_live) control->live_disable_requested = true;
    requests->offer(next.request);
    control->loop_wakeup->notify();
  }
  control->end_input();
  requests->close_producer();
}

void write_outputs(std::shared_ptr<Control> control, std::shared_ptr<Outputs> outputs) {
  while (auto output = outputs->take()) {
    if (!console::write_output(output->bytes)) {
      control->output_failed = true;
      control->loop_wakeup->notify();
      break;
    }
    if (output->ack) output->ack();
  }
  outputs->close_consumer();
}

std::optional<std::string> flush_output(Outputs& outputs, Clock::time_point deadline) {
  auto ack = std::make_shared<Ack>();
  while (true) {
    // The queue keeps its order, so this marker's acknowledgement means that everything queued
    // before it was written. If the writer fails first, the wait runs to the deadline.
    switch (outputs.offer(Output{"", [ack] { ack->signal(); }})) {
      case Outputs::Offer::taken:
        if (ack->wait_until(deadline)) return std::nullopt;
        return std::string("control_output_overflow");
      case Outputs::Offer::closed:
        return std::string("control_output_closed");
      case Outputs::Offer::full:
        if (Clock::now() >= deadline) return std::string("control_output_overflow");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;
    }
  }
}

}  // namespace worker
