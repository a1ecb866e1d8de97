// The microphone and system-audio probes: ask the PulseAudio server (never autospawned) for
// its sources and its default sink, each step bounded by one deadline.
#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "permissions/probes.hpp"
#include "shell/try.hpp"

namespace permissions::probes {
namespace {

struct MainloopDeleter {
  void operator()(pa_mainloop* m) const noexcept { pa_mainloop_free(m); }
};
struct ContextDeleter {
  void operator()(pa_context* c) const noexcept {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct OperationDeleter {
  void operator()(pa_operation* o) const noexcept {
    if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) pa_operation_cancel(o);
    pa_operation_unref(o);
  }
};

struct Query {
  bool server_done = false;
  std::string default_sink;
  bool sources_done = false;
  bool capture_source = false;
  bool sink_done = false;
  bool default_monitor = false;
};

class Session {
 public:
  explicit Session(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  // Runs the loop until `done` holds, the context fails, or the deadline passes.
  template <class Done>
  std::expected<void, std::string> run_until(Done done, std::string_view what) {
    while (!done()) {
      if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
        return std::unexpected(fmt::format("{}: {}", what, pa_strerror(pa_context_errno(context_.get()))));
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline_)
        return std::unexpected(fmt::format("{}: PulseAudio did not answer in time", what));
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - now).count();
      if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left)) < 0 || pa_mainloop_poll(loop_.get()) < 0 ||
          pa_mainloop_dispatch(loop_.get()) < 0) {
        return std::unexpected(fmt::format("{}: the PulseAudio main loop failed", what));
      }
    }
    return {};
  }

  std::expected<PulseFindings, std::string> probe() {
    loop_.reset(pa_mainloop_new());
    if (!loop_) return std::unexpected(std::string("cannot create a PulseAudio main loop"));
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "tovrane permission probe");
    context_.reset(pa_context_new_with_proplist(pa_mainloop_get_api(loop_.get()), "tovrane", props));
    pa_proplist_free(props);
    if (!context_) return std::unexpected(std::string("cannot create a PulseAudio context"));
    // A probe must not start a sound server that the session does not run.
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(fmt::format("connect: {}", pa_strerror(pa_context_errno(context_.get()))));
    }
    TRY(run_until([&] { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; }, "connect"));

    Query q;
    std::unique_ptr<pa_operation, OperationDeleter> op(pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* query = static_cast<Query*>(data);
          if (info != nullptr && info->default_sink_name != nullptr)
            query->default_sink = info->default_sink_name;
          query->server_done = true;
        },
        &q));
    if (!op) return std::unexpected(std::string("server info: request refused"));
    TRY(run_until([&] { return q.server_done; }, "server info"));

    op.reset(pa_context_get_source_info_list(
        context_.get(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* query = static_cast<Query*>(data);
          if (eol != 0) {
            query->sources_done = true;
            return;
          }
          if (info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) query->capture_source = true;
        },
        &q));
    if (!op) return std::unexpected(std::string("source list: request refused"));
    TRY(run_until([&] { return q.sources_done; }, "source list"));

    if (!q.default_sink.empty()) {
      op.reset(pa_context_get_sink_info_by_name(
          context_.get(), q.default_sink.c_str(),
          [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* query = static_cast<Query*>(data);
            if (eol != 0) {
              query->sink_done = true;
              return;
            }
            if (info != nullptr && info->monitor_source != PA_INVALID_INDEX) query->default_monitor = true;
          },
          &q));
      if (!op) return std::unexpected(std::string("default sink: request refused"));
      TRY(run_until([&] { return q.sink_done; }, "default sink"));
    }
    op.reset();
    return PulseFindings{q.capture_source, q.default_monitor};
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  // Declared before the context so that the context goes first.
  std::unique_ptr<pa_mainloop, MainloopDeleter> loop_;
  std::unique_ptr<pa_context, ContextDeleter> context_;
};

}  // namespace

std::expected<PulseFindings, std::string> pulse(std::chrono::milliseconds wait) {
  Session session(std::chrono::steady_clock::now() + wait);
  return session.probe();
}

}  // namespace permissions::probes
