#include "microphone_detection/pulse.hpp"

#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/pulse_session.hpp"
#include "common/try.hpp"

namespace microphone_detection::pulse {
namespace {

constexpr auto CONNECT_BOUND = std::chrono::seconds(2);
constexpr auto QUERY_BOUND = std::chrono::seconds(2);

constexpr const char* CLIENT_NAME = "Tovrane call detector";
// Past this many announcements in one cycle the two lists are asked for whole instead.
constexpr std::size_t MAX_EVENTS = 64;

std::optional<std::string> property(const pa_proplist* list, const char* key) {
  const char* value = libpulse::api().pa_proplist_gets(list, key);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A recording stream as the detector keeps it: the index of its source and its process.
struct Output {
  std::uint32_t source = 0;
  RawMicrophoneUse use;
};

// What the server has: source names and the recording streams that record now, by index. The
// server numbers objects in creation order and never reuses a number, so index order is the
// order its lists come in.
struct Known {
  std::map<std::uint32_t, std::string> source_names;
  std::map<std::uint32_t, Output> outputs;
};

// One round of questions: a whole list or one object per question; `pending` counts the
// questions not yet answered, `changed` says whether an answer changed what is known.
struct Query {
  Known* known = nullptr;
  int pending = 0;
  bool changed = false;
};

// A stream that records now, or nothing (a corked stream, one without a usable pid).
std::optional<Output> output_of(const pa_source_output_info& info) {
  if (info.corked != 0) return std::nullopt;  // a stream that does not record now
  RawMicrophoneUse use;
  use.executable_name = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  use.bundle_id = property(info.proplist, PA_PROP_APPLICATION_ID);
  use.application_name = property(info.proplist, PA_PROP_APPLICATION_NAME);
  const auto pid_text = property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID).value_or("");
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (error != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  use.pid = pid;
  return Output{info.source, std::move(use)};
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* query = static_cast<Query*>(user);
  if (eol != 0 || info == nullptr) {
    --query->pending;
    return;
  }
  query->known->source_names[info->index] = info->name != nullptr ? info->name : "";
  query->changed = true;  // a source not known before
}

void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* user) {
  auto* query = static_cast<Query*>(user);
  if (eol != 0 || info == nullptr) {
    --query->pending;
    return;
  }
  if (auto output = output_of(*info)) {
    query->known->outputs.insert_or_assign(info->index, std::move(*output));
    query->changed = true;
  } else if (query->known->outputs.erase(info->index) != 0) {
    query->changed = true;
  }
}

// The one connection of the detector thread. The server announces every change to its sources
// and recording streams, naming the object; after a change only the objects named are asked for
// again (the whole lists only on a new connection), so an idle cycle costs one look at the
// connection and a recorder that comes and goes costs a question about that one stream. The
// list handed out is made again only when an answer changed what is known.
class Connection {
 public:
  std::expected<Uses, std::string> enumerate() {
    // Announcements first: they may also say that the server went away.
    if (!session_.dispatch_pending()) return failed("PulseAudio connection failed");
    const bool kept = session_.context() != nullptr &&
                      libpulse::api().pa_context_get_state(session_.context()) == PA_CONTEXT_READY;
    TRY(connect());
    if (!kept) TRY(watch());
    if (whole_ || !events_.empty()) TRY(whole_ ? ask_whole() : ask_named());
    if (changed_ || !current_) {
      current_ = std::make_shared<const std::vector<RawMicrophoneUse>>(uses());
      changed_ = false;
    }
    return current_;
  }

  void wait(Waker& waker, std::chrono::milliseconds bound) {
    if (session_.context() == nullptr ||
        libpulse::api().pa_context_get_state(session_.context()) != PA_CONTEXT_READY)
      return;
    const auto announced = [&] { return whole_ || !events_.empty() || waker.woken(); };
    if (announced()) return;
    waker.attach(session_.loop());
    (void)session_.run_until(announced, ::pulse::Clock::now() + bound);
    waker.attach(nullptr);
  }

 private:
  // Asks for both lists whole: the detector's picture starts afresh.
  std::expected<void, std::string> ask_whole() {
    // Cleared before asking: a change announced while the answer comes is asked about next cycle.
    whole_ = false;
    events_.clear();
    known_ = Known{};
    changed_ = true;
    Query query{&known_, 2};
    const ::pulse::Operation sources(
        libpulse::api().pa_context_get_source_info_list(session_.context(), on_source, &query));
    const ::pulse::Operation outputs(
        libpulse::api().pa_context_get_source_output_info_list(session_.context(), on_source_output, &query));
    if (!sources || !outputs) return failed("PulseAudio query failed");
    return finish(query);
  }

  // Asks for each object an announcement named, once however often it was named; an object
  // that went away is forgotten without asking. Of a source only the name is kept, and a
  // source's name is fixed when it is made: a known source that changed (it does whenever a
  // stream starts or stops recording from it) is not asked about.
  std::expected<void, std::string> ask_named() {
    std::map<std::uint32_t, bool> sources, outputs;  // index: still there
    for (const auto& [type, index] : events_) {
      const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
      if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE)
        sources[index] = !removed;
      else
        outputs[index] = !removed;
    }
    events_.clear();
    Query query{&known_, 0};
    std::vector<::pulse::Operation> operations;
    for (const auto& [index, present] : sources) {
      if (!present) {
        if (known_.source_names.erase(index) != 0) changed_ = true;
        continue;
      }
      if (known_.source_names.contains(index)) continue;
      // A source that went away meanwhile answers with an error, and its old name stays until
      // its removal is read: streams cannot record from it anyway.
      operations.emplace_back(
          libpulse::api().pa_context_get_source_info_by_index(session_.context(), index, on_source, &query));
      ++query.pending;
    }
    for (const auto& [index, present] : outputs) {
      // A stream that went away meanwhile answers with an error and is forgotten.
      if (known_.outputs.erase(index) != 0) changed_ = true;
      if (!present) continue;
      operations.emplace_back(libpulse::api().pa_context_get_source_output_info(session_.context(), index,
                                                                                on_source_output, &query));
      ++query.pending;
    }
    for (const auto& operation : operations)
      if (!operation) return failed("PulseAudio query failed");
    return finish(query);
  }

  std::expected<void, std::string> finish(const Query& query) {
    const auto stop =
        session_.run_until([&] { return query.pending <= 0; }, ::pulse::Clock::now() + QUERY_BOUND);
    changed_ = changed_ || query.changed;
    if (stop != ::pulse::Stop::done) return failed("PulseAudio query did not finish");
    return {};
  }

  // The streams that record now, in the server's order, with their sources' names.
  std::vector<RawMicrophoneUse> uses() const {
    std::vector<RawMicrophoneUse> out;
    out.reserve(known_.outputs.size());
    for (const auto& [index, output] : known_.outputs) {
      out.push_back(output.use);
      const auto name = known_.source_names.find(output.source);
      if (name != known_.source_names.end()) out.back().source = name->second;
    }
    return out;
  }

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
    libpulse::api().pa_context_set_subscribe_callback(
        session_.context(),
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
          auto* connection = static_cast<Connection*>(self);
          if (connection->events_.size() >= MAX_EVENTS) {
            connection->whole_ = true;
            return;
          }
          connection->events_.emplace_back(type, index);
        },
        this);
    std::optional<bool> accepted;
    const auto stop = session_.run(
        libpulse::api().pa_context_subscribe(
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
    whole_ = true;
    return {};
  }

  // The error text, and a connection that is dropped so the next cycle connects afresh (and asks
  // for the lists whole).
  std::unexpected<std::string> failed(const char* what) {
    const int code = session_.error();
    session_.disconnect();
    return std::unexpected(
        fmt::format("{}: {}", what, code != 0 ? libpulse::api().pa_strerror(code) : "no answer in time"));
  }

  ::pulse::Session session_;
  bool whole_ = true;
  bool changed_ = false;  // what is known differs from `current_`
  Uses current_;
  std::vector<std::pair<pa_subscription_event_type_t, std::uint32_t>> events_;
  Known known_;
};

Connection& connection() {
  thread_local Connection connection;
  return connection;
}

}  // namespace

std::expected<Uses, std::string> enumerate() {
  return connection().enumerate();
}

void Waker::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  if (loop_ != nullptr) libpulse::api().pa_mainloop_wakeup(loop_);
}

void Waker::reset() {
  std::lock_guard lock(mutex_);
  woken_ = false;
}

void Waker::attach(pa_mainloop* loop) {
  std::lock_guard lock(mutex_);
  loop_ = loop;
}

bool Waker::woken() const {
  std::lock_guard lock(mutex_);
  return woken_;
}

void wait_for_announcement(Waker& waker, std::chrono::milliseconds bound) {
  connection().wait(waker, bound);
}

}  // namespace microphone_detection::pulse
