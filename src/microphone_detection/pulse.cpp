#include "microphone_detection/pulse.hpp"

#include <pulse/pulseaudio.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "shell/try.hpp"

namespace microphone_detection::pulse {
namespace {

constexpr auto CONNECT_BOUND = std::chrono::seconds(2);
constexpr auto QUERY_BOUND = std::chrono::seconds(2);
constexpr const char* CLIENT_NAME = "Tovrane call detector";

struct LoopFree {
  void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextFree {
  void operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct OperationFree {
  void operator()(pa_operation* operation) const {
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
};
using Operation = std::unique_ptr<pa_operation, OperationFree>;

std::optional<std::string> property(const pa_proplist* list, const char* key) {
  const char* value = pa_proplist_gets(list, key);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

struct Query {
  std::map<std::uint32_t, std::string> source_names;
  struct Output {
    std::uint32_t source;
    RawMicrophoneUse use;
  };
  std::vector<Output> outputs;
  bool sources_done = false;
  bool outputs_done = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* query = static_cast<Query*>(user);
  if (eol != 0 || info == nullptr) {
    query->sources_done = true;
    return;
  }
  query->source_names[info->index] = info->name != nullptr ? info->name : "";
}

void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* user) {
  auto* query = static_cast<Query*>(user);
  if (eol != 0 || info == nullptr) {
    query->outputs_done = true;
    return;
  }
  if (info->corked != 0) return;  // a stream that does not record now
  RawMicrophoneUse use;
  use.executable_name = property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  use.bundle_id = property(info->proplist, PA_PROP_APPLICATION_ID);
  use.application_name = property(info->proplist, PA_PROP_APPLICATION_NAME);
  const auto pid_text = property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID).value_or("");
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (error != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return;
  use.pid = pid;
  query->outputs.push_back(Query::Output{info->source, std::move(use)});
}

// The one connection of the detector thread.
class Connection {
 public:
  std::expected<std::vector<RawMicrophoneUse>, std::string> enumerate() {
    TRY(connect());

    Query query;
    Operation sources(pa_context_get_source_info_list(context_.get(), on_source, &query));
    Operation outputs(pa_context_get_source_output_info_list(context_.get(), on_source_output, &query));
    if (!sources || !outputs) return failed("PulseAudio query failed");
    if (!run_until([&] { return query.sources_done && query.outputs_done; }, QUERY_BOUND))
      return failed("PulseAudio query did not finish");
    std::vector<RawMicrophoneUse> uses;
    for (auto& output : query.outputs) {
      const auto name = query.source_names.find(output.source);
      output.use.source = name != query.source_names.end() ? name->second : std::string();
      uses.push_back(std::move(output.use));
    }
    return uses;
  }

 private:
  std::expected<void, std::string> connect() {
    if (context_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY) return {};
    context_.reset();
    if (!loop_) loop_.reset(pa_mainloop_new());
    if (!loop_) return std::unexpected(std::string("PulseAudio main loop could not be created"));
    context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), CLIENT_NAME));
    if (!context_) return std::unexpected(std::string("PulseAudio context could not be created"));
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return failed("PulseAudio server unavailable");
    const bool settled = run_until(
        [&] {
          const auto state = pa_context_get_state(context_.get());
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        CONNECT_BOUND);
    if (!settled || pa_context_get_state(context_.get()) != PA_CONTEXT_READY)
      return failed("PulseAudio server unavailable");
    return {};
  }

  // The error text, and a connection that is dropped so the next cycle connects afresh.
  std::unexpected<std::string> failed(const char* what) {
    const int code = context_ ? pa_context_errno(context_.get()) : PA_ERR_UNKNOWN;
    context_.reset();
    return std::unexpected(fmt::format("{}: {}", what, code != 0 ? pa_strerror(code) : "no answer in time"));
  }

  // Runs the loop until `done` or `bound` has passed; false on the bound or a broken loop.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(loop_.get()) < 0) return false;
      if (pa_mainloop_dispatch(loop_.get()) < 0) return false;
      if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) return done();
    }
    return true;
  }

  std::unique_ptr<pa_mainloop, LoopFree> loop_;
  std::unique_ptr<pa_context, ContextFree> context_;  // declared last: freed before the loop
};

}  // namespace

std::expected<std::vector<RawMicrophoneUse>, std::string> enumerate() {
  thread_local Connection connection;
  return connection.enumerate();
}

}  // namespace microphone_detection::pulse
