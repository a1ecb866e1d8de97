/*
 * Connects to a PulseAudio server and turns its main loop by hand, so callbacks run only while one
 * of these methods is turning it. connect waits for the server through run_until, as run does for
 * a single operation, while dispatch_pending turns the loop without blocking. The loop is kept
 * across reconnects; a context that is not ready is replaced.
 */
#include "core/pulse_session.hpp"

#include <algorithm>
#include <climits>

namespace pulse {

std::expected<void, ConnectError> Session::connect(const char* client_name, const pa_proplist* properties,
                                                   Clock::time_point deadline) {
  if (context_ && libpulse::api().pa_context_get_state(context_.get()) == PA_CONTEXT_READY) return {};
  // A context that failed cannot be connected again, so a new one is made on the same loop.
  context_.reset();
  if (!loop_) loop_.reset(libpulse::api().pa_mainloop_new());
  if (!loop_) return std::unexpected(ConnectError{ConnectFailure::no_loop});
  pa_mainloop_api* api = libpulse::api().pa_mainloop_get_api(loop_.get());
  context_.reset(properties != nullptr
                     ? libpulse::api().pa_context_new_with_proplist(api, client_name, properties)
                     : libpulse::api().pa_context_new(api, client_name));
  if (!context_) return std::unexpected(ConnectError{ConnectFailure::no_context});
  if (libpulse::api().pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(ConnectError{ConnectFailure::refused});
  const Stop stop = run_until(
      [&] { return libpulse::api().pa_context_get_state(context_.get()) == PA_CONTEXT_READY; }, deadline);
  if (stop != Stop::done) return std::unexpected(ConnectError{ConnectFailure::stopped, stop});
  return {};
}

Stop Session::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  // The condition is tested first, so one that already holds succeeds even after the deadline.
  while (!done()) {
    if (context_ && !PA_CONTEXT_IS_GOOD(libpulse::api().pa_context_get_state(context_.get())))
      return Stop::failed;
    const auto now = Clock::now();
    if (now >= deadline) return Stop::deadline;
    // The timeout is an int of microseconds; longer waits are capped at INT_MAX, about 35 minutes,
    // and the loop goes round again.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    if (libpulse::api().pa_mainloop_prepare(loop_.get(),
                                            static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 ||
        libpulse::api().pa_mainloop_poll(loop_.get()) < 0 ||
        libpulse::api().pa_mainloop_dispatch(loop_.get()) < 0)
      return Stop::loop_failed;
  }
  return Stop::done;
}

bool Session::dispatch_pending() {
  if (!loop_) return true;
  // Bounded: a server that keeps sending cannot hold the caller here.
  for (int turn = 0; turn < 64; ++turn) {
    const int dispatched = libpulse::api().pa_mainloop_iterate(loop_.get(), 0, nullptr);
    if (dispatched < 0) return false;
    if (dispatched == 0) break;
  }
  return true;
}

Stop Session::run(pa_operation* operation, const std::function<bool()>& done, Clock::time_point deadline) {
  // Owned for the whole wait, so no callback can reach the caller's captured state after an early
  // return.
  const Operation owned(operation);
  if (!owned) return Stop::failed;
  return run_until(done, deadline);
}

int Session::error() const {
  return context_ ? libpulse::api().pa_context_errno(context_.get()) : PA_ERR_UNKNOWN;
}

}  // namespace pulse
