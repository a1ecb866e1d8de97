// The microphone and system-audio probes: ask the PulseAudio server (never autospawned) for
// its sources and its default sink, each step bounded by one deadline.
#include <string>

#include <fmt/format.h>

#include "core/pulse_session.hpp"
#include "permissions/probes.hpp"
#include "common/try.hpp"

namespace permissions::probes {
namespace {

// Collects the answers of the requests in Probe::run. The callbacks get a pointer to it as their
// user data; the fields ending in _done tell step that a request has finished, and the others keep
// their defaults when the server reports nothing for them.
struct Query {
  bool server_done = false;
  std::string default_sink;
  bool sources_done = false;
  bool capture_source = false;
  bool sink_done = false;
  bool default_monitor = false;
};

// Holds one session and one deadline for a single query. The deadline is a point in time shared by
// the connection and all requests: with a wait of 1500 ms, a connection that took 1000 ms leaves
// 500 ms for everything after it.
class Probe {
 public:
  explicit Probe(pulse::Clock::time_point deadline) : deadline_(deadline) {}

  // The server info has to come first, because it supplies the sink name that the last request
  // looks up. The first step that fails ends the run with its error, and no partial findings are
  // returned.
  std::expected<PulseFindings, std::string> run() {
    const pulse::Proplist props(libpulse::api().pa_proplist_new());
    libpulse::api().pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, "tovrane permission probe");
    // A probe must not start a sound server that the session does not run.
    if (auto connected = session_.connect("tovrane", props.get(), deadline_); !connected) {
      // Only the stopped case reads the stop reason; the refused case takes its text from the
      // session's PulseAudio error.
      switch (connected.error().failure) {
        case pulse::ConnectFailure::no_loop:
          return std::unexpected(std::string("cannot create a PulseAudio main loop"));
        case pulse::ConnectFailure::no_context:
          return std::unexpected(std::string("cannot create a PulseAudio context"));
        case pulse::ConnectFailure::refused:
          return std::unexpected(fmt::format("connect: {}", libpulse::api().pa_strerror(session_.error())));
        case pulse::ConnectFailure::stopped:
          return std::unexpected(stopped(connected.error().stop, "connect"));
      }
    }
    pa_context* context = session_.context();

    Query q;
    TRY(step(libpulse::api().pa_context_get_server_info(
                 context,
                 [](pa_context*, const pa_server_info* info, void* data) {
                   auto* query = static_cast<Query*>(data);
                   if (info != nullptr && info->default_sink_name != nullptr)
                     query->default_sink = info->default_sink_name;
                   // Set even when info is null, since otherwise step would go on waiting for an
                   // answer that has already come.
                   query->server_done = true;
                 },
                 &q),
             q.server_done, "server info"));

    TRY(step(libpulse::api().pa_context_get_source_info_list(
                 context,
                 [](pa_context*, const pa_source_info* info, int eol, void* data) {
                   auto* query = static_cast<Query*>(data);
                   // A list callback runs once per entry with eol at 0, then a last time with a
                   // nonzero eol and no entry to read. That last call is positive at the end of
                   // the list and negative on an error, and both finish the wait.
                   if (eol != 0) {
                     query->sources_done = true;
                     return;
                   }
                   // A monitor source carries the index of its sink here, while a real input
                   // carries PA_INVALID_INDEX. One such input among several monitors is enough.
                   if (info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX)
                     query->capture_source = true;
                 },
                 &q),
             q.sources_done, "source list"));

    // Without a default sink there is nothing to look up, and default_monitor stays false without
    // being an error.
    if (!q.default_sink.empty()) {
      TRY(step(libpulse::api().pa_context_get_sink_info_by_name(
                   context, q.default_sink.c_str(),
                   [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                     auto* query = static_cast<Query*>(data);
                     if (eol != 0) {
                       query->sink_done = true;
                       return;
                     }
                     if (info != nullptr && info->monitor_source != PA_INVALID_INDEX)
                       query->default_monitor = true;
                   },
                   &q),
               q.sink_done, "default sink"));
    }
    return PulseFindings{q.capture_source, q.default_monitor};
  }

 private:
  // The two cases that break out of the switch share the session's last PulseAudio error as their
  // text.
  std::string stopped(pulse::Stop stop, std::string_view what) const {
    switch (stop) {
      case pulse::Stop::deadline:
        return fmt::format("{}: PulseAudio did not answer in time", what);
      case pulse::Stop::loop_failed:
        return fmt::format("{}: the PulseAudio main loop failed", what);
      case pulse::Stop::done:
      case pulse::Stop::failed:
        break;
    }
    return fmt::format("{}: {}", what, libpulse::api().pa_strerror(session_.error()));
  }

  // Runs one request of the probe until its answer has come.
  std::expected<void, std::string> step(pa_operation* operation, const bool& finished,
                                        std::string_view what) {
    // PulseAudio returns a null operation when it could not issue the request, so no callback
    // would ever set the flag.
    if (operation == nullptr) return std::unexpected(fmt::format("{}: request refused", what));
    // finished refers to the caller's Query field, so each check sees what the callback wrote; a
    // copy would stay false until the deadline.
    const pulse::Stop stop = session_.run(
        operation, [&] { return finished; }, deadline_);
    if (stop != pulse::Stop::done) return std::unexpected(stopped(stop, what));
    return {};
  }

  pulse::Clock::time_point deadline_;
  pulse::Session session_;
};

}  // namespace

std::expected<PulseFindings, std::string> pulse(std::chrono::milliseconds wait) {
  Probe probe(pulse::Clock::now() + wait);
  return probe.run();
}

}  // namespace permissions::probes
