/*
 * Answers two questions about the sound server, each on a connection that is opened, used and
 * dropped within one call. A query starts an asynchronous operation, and its callback writes into
 * a local variable of the caller while the main loop is iterated on the same thread. The callbacks
 * therefore need no lock, but the local must outlive the operation.
 */
#include "capture/sources/pulse.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <optional>

#include "base/try.hpp"

namespace sources::pulse {
namespace {

// Bounds one wait, not a whole look-up: default_sink_monitor waits three times (connection,
// server, sink) and so can take about nine seconds.
constexpr auto QUERY_BUDGET = std::chrono::seconds(3);

struct OperationRelease {
  void operator()(pa_operation* operation) const noexcept { pa_operation_unref(operation); }
};
using Operation = std::unique_ptr<pa_operation, OperationRelease>;

// One short-lived connection to the sound server, driven by a private main loop on the
// calling thread. Every query runs the loop until its callback reports or the budget ends.
class Connection {
 public:
  Connection() : loop_(pa_mainloop_new()) {}
  ~Connection() {
    // The context goes before the loop because it works through that loop's API.
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  mm::Result<void> connect() {
    if (!loop_) return mm::fail("PulseAudio main loop unavailable");
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "tovrane-meeting-media");
    if (!context_) return mm::fail("PulseAudio context unavailable");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return mm::fail(fmt_error("PulseAudio connection failed"));
    bool done = false;
    // A failed or terminated state ends the wait too, so a refused connection is reported at once;
    // `done` then tells it from success.
    auto ok = run_until([&] {
      auto state = pa_context_get_state(context_);
      done = state == PA_CONTEXT_READY;
      return done || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!ok) return mm::fail("PulseAudio connection timed out");
    if (!done) return mm::fail(fmt_error("PulseAudio connection failed"));
    return {};
  }

  // Runs the loop until `finished` says so; false when the budget ran out.
  template <typename F>
  bool run_until(F finished) {
    auto deadline = std::chrono::steady_clock::now() + QUERY_BUDGET;
    while (!finished()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // The timeout is in microseconds: the poll wakes after at most 50 ms, which keeps the
      // deadline checked while the server is silent.
      if (pa_mainloop_prepare(loop_, 50 * 1000) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  // Waits for an operation to finish and drops it.
  bool wait(pa_operation* started) {
    Operation op(started);
    if (!op) return false;
    bool ok = run_until([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
    // Cancelling keeps the callback from firing later with a pointer to a local that is gone.
    if (!ok) pa_operation_cancel(op.get());
    return ok;
  }

  pa_context* context() { return context_; }

  std::string fmt_error(const char* what) const {
    std::string text = what;
    if (context_) {
      text += ": ";
      text += pa_strerror(pa_context_errno(context_));
    }
    return text;
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace

mm::Result<std::string> default_sink_monitor() {
  Connection connection;
  TRY(connection.connect());

  // Unset means that the callback never ran, an empty string that the server named no default
  // sink; each has its own error.
  std::optional<std::string> sink;
  auto on_server = [](pa_context*, const pa_server_info* info, void* data) {
    auto* out = static_cast<std::optional<std::string>*>(data);
    *out = (info && info->default_sink_name) ? info->default_sink_name : "";
  };
  if (!connection.wait(pa_context_get_server_info(connection.context(), on_server, &sink)) || !sink)
    return mm::fail(connection.fmt_error("PulseAudio server information unavailable"));
  if (sink->empty()) return mm::fail("No default audio output device");

  struct Found {
    std::optional<std::string> monitor;
  } found;
  // Runs with eol 0 for an entry and with a nonzero eol at the end of the list. The name is copied
  // because `info` lives only during the call.
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* out = static_cast<Found*>(data);
    if (eol == 0 && info && info->monitor_source_name) out->monitor = info->monitor_source_name;
  };
  if (!connection.wait(
          pa_context_get_sink_info_by_name(connection.context(), sink->c_str(), on_sink, &found)))
    return mm::fail(connection.fmt_error("PulseAudio output lookup failed"));
  if (!found.monitor || found.monitor->empty())
    return mm::fail("Default audio output " + *sink + " has no monitor source");
  return *found.monitor;
}

mm::Result<bool> source_exists(const std::string& name) {
  Connection connection;
  TRY(connection.connect());
  bool exists = false;
  // An unknown name brings no entry, so `exists` stays false and the result is a value, not an
  // error.
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol == 0 && info) *static_cast<bool*>(data) = true;
  };
  if (!connection.wait(
          pa_context_get_source_info_by_name(connection.context(), name.c_str(), on_source, &exists)))
    return mm::fail(connection.fmt_error("PulseAudio source lookup failed"));
  return exists;
}

}  // namespace sources::pulse
