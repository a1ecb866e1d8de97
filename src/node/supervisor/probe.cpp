/*
 * Makes one loopback request per call and turns every outcome, from a failed connection to a late
 * answer, into ready or not ready.
 */
#include "node/supervisor/probe.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/http_client.hpp"
#include "node/launch.hpp"

namespace node {
namespace {

// Connecting (and so sending the short request) and waiting for the answer's head.
constexpr std::chrono::milliseconds SEND_LIMIT{2'000};
constexpr std::chrono::milliseconds ANSWER_LIMIT{30'000};

}  // namespace

// Both spaces count: "HTTP/1.1 200 OK" passes, "HTTP/1.1 200" with nothing after it does not. Text
// without a line break is judged whole.
bool ping_answer_is_ready(std::string_view answer) {
  auto first = answer.substr(0, answer.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return text::lossy_utf8(first).find(" 200 ") != std::string::npos;
}

bool ping_sidecar_http() {
  auto client = http::Client::create(
      {.connect = SEND_LIMIT, .protocols = "http", .max_redirects = 0, .no_proxy = true});
  if (!client) return false;
  auto exchange = (*client)->send(
      {.url = fmt::format("http://127.0.0.1:{}/ping", SERVER_PORT), .headers = {"Connection: close"}});
  if (!exchange) return false;
  // The 30 s run from the return of send, not from the start of the probe.
  if ((*exchange)->await_headers(http::Clock::now() + ANSWER_LIMIT) != http::Wait::ready) return false;
  return ping_answer_is_ready((*exchange)->response().status_line);
}

}  // namespace node
