// The program's one HTTP client, over libcurl's multi interface. A `Client` holds the transport
// rules of its requests (protocols spoken, redirects followed, time bounds, proxy, user agent,
// trusted CAs); an `Exchange` is one request, driven on the calling thread by our own waits,
// each bounded by a limit the caller gives, by the client's overall deadline, and cut short at
// once by a cancel signal (a cancellation wakes the poll). The body is handed over as it
// arrives and is decoded only where the client's rules ask for it. An Authorization header is
// never carried across a redirect to another host. Every libcurl handle is owned by a type.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/libcurl.hpp"

namespace http {

using Clock = std::chrono::steady_clock;

struct EasyCleanup {
  void operator()(CURL* handle) const noexcept { libcurl::api().curl_easy_cleanup(handle); }
};
struct MultiCleanup {
  void operator()(CURLM* handle) const noexcept { libcurl::api().curl_multi_cleanup(handle); }
};
struct UrlCleanup {
  void operator()(CURLU* handle) const noexcept { libcurl::api().curl_url_cleanup(handle); }
};
struct CurlFree {
  void operator()(char* text) const noexcept { libcurl::api().curl_free(text); }
};
struct ListFree {
  void operator()(curl_slist* list) const noexcept { libcurl::api().curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;
using CurlText = std::unique_ptr<char, CurlFree>;

// A libcurl string list (header lines, resolve pins).
class StringList {
 public:
  // Appends one line; the list stays whole (and owned) when growing it fails.
  void append(const std::string& line);
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, ListFree> list_;
};

// Something that can cancel an exchange: checked without waiting, and told whom to wake.
class CancelSignal {
 public:
  virtual bool cancelled() const = 0;
  // Registers `wake` to be called (from the cancelling thread) on cancellation; dropping the
  // returned token unregisters it.
  virtual std::shared_ptr<void> on_cancel(std::function<void()> wake) const = 0;

 protected:
  ~CancelSignal() = default;
};

struct ClientOptions {
  std::chrono::milliseconds connect{0};  // 0: only the total limit bounds the connection
  std::chrono::milliseconds total{0};    // whole request, body included; 0: none
  std::chrono::milliseconds stall{0};    // no byte for this long (whole seconds) fails; 0: none
  std::string protocols = "https";       // spoken, redirects included
  long max_redirects = 10;               // 0: a redirect is the answer
  std::string user_agent;                // empty: none sent
  bool no_proxy = false;                 // true: the proxy settings of the environment are ignored
  bool decode_body = false;              // true: every content coding libcurl knows is offered and undone
  long buffer_bytes = 128 * 1024;
  std::string ca_file;               // empty: the system's trusted CAs
  std::vector<std::string> resolve;  // "host:port:address" pins
};

// A transport failure, classified the way the callers' texts need it.
struct Failure {
  enum class Kind { timeout, connect, send, body, other };
  Kind kind = Kind::other;
  std::string text;    // libcurl's description and its detail: "Timeout was reached: Operation timed out..."
  std::string reason;  // libcurl's description of the error code alone
  std::string detail;  // libcurl's detail for this transfer; may be empty
  // The transfer ended without a final response head that could be read (HTTP/0.9 or the like).
  bool headless = false;
  // The detail when there is one, else the description.
  const std::string& cause() const { return detail.empty() ? reason : detail; }
};

struct Request {
  enum class Method { get, head, post };
  Method method = Method::get;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with a POST
};

struct Response {
  long status = 0;
  // The final status line without its line end ("HTTP/1.1 404 Not Found").
  std::string status_line;
  // Headers of the final response, names lower-cased, values without surrounding blanks,
  // in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (name in lower case).
  std::optional<std::string> header(std::string_view lower_name) const;
  // The status line's reason phrase ("Not Found"); empty when it has none.
  std::string reason() const;
};

enum class Wait { ready, failed, cancelled, deadline };
enum class Chunk { data, end, failed, cancelled, deadline, stopped };

// Receives body bytes as they arrive; false stops the transfer (Chunk::stopped).
using Sink = std::function<bool(std::string_view)>;

class Client;

class Exchange {
 public:
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Waits for the final response's headers (redirects are followed) until `limit`.
  Wait await_headers(Clock::time_point limit);
  // Valid after await_headers gave ready.
  const Response& response() const { return response_; }
  // The body length the final response announced (after await_headers gave ready).
  std::optional<std::uint64_t> announced_length() const;
  // Valid after a wait gave failed.
  const Failure& failure() const { return failure_; }

  // Waits until `limit` for the next body bytes and hands them to `sink`.
  Chunk next_chunk(Clock::time_point limit, const Sink& sink);
  // Reads the rest of the body into `out` until `limit`; more than `max` bytes fail with
  // "response body too large".
  Wait read_body(Clock::time_point limit, std::string& out, std::size_t max);

 private:
  friend class Client;
  struct Callbacks;
  Exchange(Client& client, const CancelSignal* cancel);
  enum class Drive { predicate, done, cancelled, deadline };
  template <class Pred>
  Drive drive(Clock::time_point limit, Pred pred);
  void finish_failure();

  Client& client_;
  const CancelSignal* cancel_;
  std::shared_ptr<void> wake_;
  StringList header_list_;
  std::string body_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  EasyHandle easy_;  // after what it points to, so it goes first
  bool attached_ = false;
  bool headers_done_ = false;
  bool location_seen_ = false;
  bool done_ = false;
  CURLcode code_ = CURLE_OK;
  bool paused_ = false;
  bool stopped_ = false;
  std::size_t delivered_ = 0;
  const Sink* sink_ = nullptr;
  Response pending_;
  Response response_;
  Failure failure_;
};

class Client {
 public:
  // Error: the client's reason ("cannot read the CA file ...", or the engine could not be made).
  static std::expected<std::unique_ptr<Client>, std::string> create(ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts a request; `cancel` (may be null) interrupts every wait of the exchange.
  std::expected<std::unique_ptr<Exchange>, std::string> send(const Request& request,
                                                             const CancelSignal* cancel = nullptr);

  // Every wait of this client's exchanges ends with Wait::deadline at `t`.
  void set_deadline(Clock::time_point t) { deadline_ = t; }
  void clear_deadline() { deadline_ = Clock::time_point::max(); }
  // Whether a wait ended because of that deadline.
  bool deadline_hit() const { return deadline_hit_; }

 private:
  friend class Exchange;
  Client() = default;
  ClientOptions options_;
  MultiHandle multi_;
  StringList resolve_list_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool deadline_hit_ = false;
};

// A short POST to a server on this machine: no proxy, no redirect, bounded by `timeout`, the
// answer's body not read. `content_type` "" sends no Content-Type header; no "Expect" header is
// sent. Any thread; blocks for at most the time limit.
struct LocalPostFailure {
  bool no_client = false;  // the client could not be set up; else the transfer failed
  std::string text;        // libcurl's description
};
std::expected<Response, LocalPostFailure> post_local(const std::string& url, const std::string& body,
                                                     std::string_view content_type,
                                                     std::chrono::milliseconds timeout);

}  // namespace http
