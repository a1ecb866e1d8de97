// The test plays the local web server on 127.0.0.1:3415 (in the test's own network namespace):
// it serves a page that makes the page calls the test asks for, one after another, and
// reports their answers and every event the page hears; and it records the power reports
// posted to "/api/native/power/internal", answering them after an adjustable delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace native_test {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* REMOTE_URL = "http://127.0.0.1:3415/remote";

inline constexpr const char* REMOTE_PAGE = R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8">
<title>remote</title><script>
const I = window.__DESKTOP_INTERNALS__;
const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(body)});
const report = name => I.listen(name, ({payload}) => post('/event', {event: name, payload}));
// "?quiet": the page listens only when the test asks (a call {listen: event}).
if (location.search !== '?quiet')
  for (const name of ['notification-clicked', 'meeting-call-detection-snapshot', 'shell-print-failed',
                      'desktop-window-restored', 'prevent-sleep-tray-clicked'])
    report(name);
(async () => {
  await post('/ready', {});
  for (;;) {
    let call = null;
    try { call = await (await fetch('/next')).json(); } catch (e) { await new Promise(r => setTimeout(r, 200)); }
    if (!call) continue;
    if (call.listen) {
      report(call.listen);
      await post('/answer', {id: call.id, resolved: null});
      continue;
    }
    try {
      const value = await I.invoke(call.name, call.args);
      await post('/answer', {id: call.id, resolved: value === undefined ? null : value});
    } catch (error) {
      await post('/answer', {id: call.id, rejected: error === undefined ? null : error});
    }
  }
})();
</script></head><body>remote</body></html>)HTML";

struct PowerReport {
  json body;
  std::string text;  // as sent
  std::chrono::steady_clock::time_point received;
};

class RemoteServer {
 public:
  // `extra` may add routes of the test's own before the server starts.
  explicit RemoteServer(const std::function<void(httplib::Server&)>& extra = {}) {
    if (extra) extra(server_);
    server_.Get("/remote", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(REMOTE_PAGE, "text/html; charset=utf-8");
    });
    server_.Post("/ready", [this](const httplib::Request&, httplib::Response& response) {
      notify([this] { ready_ = true; });
      response.set_content("ok", "text/plain");
    });
    server_.Get("/next", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 1s, [this] { return !pending_.empty() || stopping_; });
      if (pending_.empty()) {
        response.set_content("null", "application/json");
        return;
      }
      json call = pending_.front();
      pending_.erase(pending_.begin());
      response.set_content(call.dump(), "application/json");
    });
    server_.Post("/answer", [this](const httplib::Request& request, httplib::Response& response) {
      json answer = json::parse(request.body, nullptr, false);
      if (answer.is_object()) notify([&] { answers_[answer.value("id", 0)] = answer; });
      response.set_content("ok", "text/plain");
    });
    server_.Post("/event", [this](const httplib::Request& request, httplib::Response& response) {
      json event = json::parse(request.body, nullptr, false);
      if (event.is_object()) notify([&] { events_.push_back(event); });
      response.set_content("ok", "text/plain");
    });
    server_.Post(
        "/api/native/power/internal", [this](const httplib::Request& request, httplib::Response& response) {
          std::function<void(const json&)> hook;
          std::chrono::milliseconds delay{};
          {
            std::lock_guard lock(mutex_);
            hook = on_power_report_;
            delay = power_delay_;
          }
          json body = json::parse(request.body, nullptr, false);
          if (hook) hook(body);
          notify([&] { power_reports_.push_back({body, request.body, std::chrono::steady_clock::now()}); });
          std::unique_lock lock(mutex_);
          changed_.wait_for(lock, delay, [this] { return stopping_; });
          response.set_content("{}", "application/json");
        });
    bound_ = server_.bind_to_port("127.0.0.1", 3415);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~RemoteServer() { stop(); }

  void stop() {
    notify([this] { stopping_ = true; });
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool bound() const { return bound_; }

  bool wait_ready(std::chrono::milliseconds bound = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return ready_; });
  }

  // Makes one page call and waits for its answer: {"resolved": v} or {"rejected": v}.
  std::optional<json> call(const std::string& name, const json& args, std::chrono::milliseconds bound = 30s) {
    return request({{"name", name}, {"args", args}}, bound);
  }

  // Has the page start listening for `event` (a page opened with "?quiet" hears none before).
  bool listen(const std::string& event, std::chrono::milliseconds bound = 30s) {
    return request({{"listen", event}}, bound).has_value();
  }

  // Waits for an event (after the first `skip` of that name) that satisfies `accept`.
  std::optional<json> wait_event(const std::string& name, const std::function<bool(const json&)>& accept,
                                 std::chrono::milliseconds bound = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    changed_.wait_for(lock, bound, [&] {
      for (const auto& event : events_) {
        if (event.value("event", "") == name && accept(event["payload"])) {
          found = event["payload"];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<json> events(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<json> found;
    for (const auto& event : events_)
      if (event.value("event", "") == name) found.push_back(event["payload"]);
    return found;
  }

  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Waits until `count` power reports have arrived.
  std::vector<PowerReport> wait_power_reports(std::size_t count, std::chrono::milliseconds bound = 20s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return power_reports_.size() >= count; });
    return power_reports_;
  }

  void set_power_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    power_delay_ = delay;
  }

  // Called with each power report's body before it is recorded (and answered).
  void on_power_report(std::function<void(const json&)> hook) {
    std::lock_guard lock(mutex_);
    on_power_report_ = std::move(hook);
  }

  // Hands the page one request (numbered here) and waits for its answer, without its number.
  std::optional<json> request(json request, std::chrono::milliseconds bound) {
    int id = 0;
    notify([&] {
      id = ++last_id_;
      request["id"] = id;
      pending_.push_back(std::move(request));
    });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return answers_.contains(id); })) return std::nullopt;
    json answer = answers_[id];
    answer.erase("id");
    return answer;
  }

 private:
  template <class F>
  void notify(F&& change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  httplib::Server server_;
  std::thread thread_;
  bool bound_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool stopping_ = false;
  int last_id_ = 0;
  std::vector<json> pending_;
  std::map<int, json> answers_;
  std::vector<json> events_;
  std::vector<PowerReport> power_reports_;
  std::chrono::milliseconds power_delay_{0};
  std::function<void(const json&)> on_power_report_;
};

}  // namespace native_test
