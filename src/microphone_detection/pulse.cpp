#include "microphone_detection/pulse.hpp"

#include <charconv>
#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/pulse_session.hpp"
#include "shell/try.hpp"

namespace microphone_detection::pulse {
namespace {

constexpr auto CONNECT_BOUND = std::chrono::seconds(2);
constexpr auto QUERY_BOUND = std::chrono::seconds(2);
constexpr const char* CLIENT_NAME = "Tovrane call detector";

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

// The one connection of the detector thread. The server announces every change to its sources
// and recording streams; the lists are asked for again only after such a change, so an idle
// cycle costs one look at the connection.
class Connection {
 public:
  std::expected<std::vector<RawMicrophoneUse>, std::string> enumerate() {
    // Announcements first: they may also say that the server went away.
    if (!session_.dispatch_pending()) return failed("PulseAudio connection failed");
    const bool kept =
        session_.context() != nullptr && pa_context_get_state(session_.context()) == PA_CONTEXT_READY;
    TRY(connect());
    if (!kept) TRY(watch());
    if (!changed_) return last_;
    // Cleared before asking: a change announced while the answer comes asks again next cycle.
    changed_ = false;

    Query query;
    const ::pulse::Operation sources(pa_context_get_source_info_list(session_.context(), on_source, &query));
    const ::pulse::Operation outputs(
        pa_context_get_source_output_info_list(session_.context(), on_source_output, &query));
    if (!sources || !outputs) return failed("PulseAudio query failed");
    if (session_.run_until([&] { return query.sources_done && query.outputs_done; },
                           ::pulse::Clock::now() + QUERY_BOUND) != ::pulse::Stop::done)
      return failed("PulseAudio query did not finish");
    std::vector<RawMicrophoneUse> uses;
    for (auto& output : query.outputs) {
      const auto name = query.source_names.find(output.source);
      output.use.source = name != query.source_names.end() ? name->second : std::string();
      uses.push_back(std::move(output.use));
    }
    last_ = uses;
    return uses;
  }

 private:
  std::expected<void, std::string> connect() {
    auto connected = session_.connect(CLIENT_NAME, nullptr, ::pulse::Clock::now() + CONNECT_BOUND);
    if (connected) return {};
    switch (connected.error().failure) {
      case ::pulse::ConnectFailure::no_loop:
        return std::unexpected(std::string("PulseAudio main loop could not be created"));
      case ::pulse::ConnectFailure::no_context:
        return std::unexpected(std::string("PulseAudio context could not be created"));
      case ::pulse::ConnectFailure::refused:
      case ::pulse::ConnectFailure::stopped:
        break;
    }
    return failed("PulseAudio server unavailable");
  }

  // Asks the server to announce changes to sources and recording streams on this connection.
  std::expected<void, std::string> watch() {
    pa_context_set_subscribe_callback(
        session_.context(),
        [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
          static_cast<Connection*>(self)->changed_ = true;
        },
        this);
    std::optional<bool> accepted;
    const auto stop = session_.run(
        pa_context_subscribe(
            session_.context(),
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
            [](pa_context*, int success, void* accepted) {
              *static_cast<std::optional<bool>*>(accepted) = success != 0;
            },
            &accepted),
        [&] { return accepted.has_value(); }, ::pulse::Clock::now() + QUERY_BOUND);
    if (stop != ::pulse::Stop::done) return failed("PulseAudio query did not finish");
    if (!*accepted) return failed("PulseAudio query failed");
    changed_ = true;
    return {};
  }

  // The error text, and a connection that is dropped so the next cycle connects afresh.
  std::unexpected<std::string> failed(const char* what) {
    const int code = session_.error();
    session_.disconnect();
    return std::unexpected(fmt::format("{}: {}", what, code != 0 ? pa_strerror(code) : "no answer in time"));
  }

  ::pulse::Session session_;
  bool changed_ = true;
  std::vector<RawMicrophoneUse> last_;
};

}  // namespace

std::expected<std::vector<RawMicrophoneUse>, std::string> enumerate() {
  thread_local Connection connection;
  return connection.enumerate();
}

}  // namespace microphone_detection::pulse
