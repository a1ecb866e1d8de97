// One connection to the PulseAudio server (or PipeWire's PulseAudio server) on a main loop of
// its own, driven by the calling thread: every wait has a deadline, the server is never
// autospawned (a missing server is an error, never started by us), and the main loop, the
// context and each operation are owned by types. A session may be kept and reconnected; it
// belongs to one thread at a time.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "core/libpulse.hpp"

namespace pulse {

using Clock = std::chrono::steady_clock;

struct MainloopFree {
  void operator()(pa_mainloop* loop) const noexcept { libpulse::api().pa_mainloop_free(loop); }
};
struct ContextFree {
  void operator()(pa_context* context) const noexcept {
    libpulse::api().pa_context_disconnect(context);
    libpulse::api().pa_context_unref(context);
  }
};
// An operation still running when dropped is cancelled, so its callback never fires later.
struct OperationFree {
  void operator()(pa_operation* operation) const noexcept {
    if (libpulse::api().pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
      libpulse::api().pa_operation_cancel(operation);
    libpulse::api().pa_operation_unref(operation);
  }
};
struct ProplistFree {
  void operator()(pa_proplist* list) const noexcept { libpulse::api().pa_proplist_free(list); }
};
using Mainloop = std::unique_ptr<pa_mainloop, MainloopFree>;
using Context = std::unique_ptr<pa_context, ContextFree>;
using Operation = std::unique_ptr<pa_operation, OperationFree>;
using Proplist = std::unique_ptr<pa_proplist, ProplistFree>;

// Why a wait ended.
enum class Stop {
  done,         // the condition holds
  failed,       // the context broke (its error code says why)
  deadline,     // the deadline passed first
  loop_failed,  // the main loop itself failed
};

// Why a connection could not be made.
enum class ConnectFailure {
  no_loop,     // the main loop could not be created
  no_context,  // the context could not be created
  refused,     // the connection could not even be started
  stopped,     // the wait for the server ended (see `stop`)
};
struct ConnectError {
  ConnectFailure failure;
  Stop stop = Stop::failed;
};

class Session {
 public:
  // Connects unless already connected, waiting until `deadline` for the server. `properties`
  // (may be null) describe the client to the server.
  std::expected<void, ConnectError> connect(const char* client_name, const pa_proplist* properties,
                                            Clock::time_point deadline);
  pa_context* context() const { return context_.get(); }
  pa_mainloop* loop() const { return loop_.get(); }

  // Runs the loop until `done` holds, the context breaks, or `deadline` passes.
  Stop run_until(const std::function<bool()>& done, Clock::time_point deadline);
  // Handles what the server has sent so far, without waiting; false when the loop failed.
  bool dispatch_pending();
  // Runs `operation` (started on this context; null when the server refused it) until `done`;
  // a refused operation gives Stop::failed. The operation is cancelled if it is still running.
  Stop run(pa_operation* operation, const std::function<bool()>& done, Clock::time_point deadline);

  // The context's error code; 0 when none was recorded, PA_ERR_UNKNOWN without a context.
  int error() const;
  // Drops the connection, so the next connect starts afresh.
  void disconnect() { context_.reset(); }

 private:
  Mainloop loop_;
  Context context_;  // declared last: freed before the loop
};

}  // namespace pulse
