// The updater's HTTP client over libcurl's multi interface. One `Client` serves the requests
// of one update check or one download run (its connection cache is reused between them); an
// `Exchange` is one request, driven on the calling thread by our own waits, each bounded by
// a limit the caller gives, by the client's overall deadline, and cut short at once by the
// download's cancel channel (a cancellation wakes the poll). Only https is spoken, redirects
// included (at most 10); the user agent is "Tovrane-App"; the response body is never decoded
// (byte offsets are offsets into the file); an Authorization header is never carried across
// a redirect to another host (libcurl drops custom credentials there).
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

#include <curl/curl.h>

#include "update/cancel.hpp"

namespace update::http {

using Clock = std::chrono::steady_clock;

struct ClientOptions {
  std::chrono::milliseconds connect{0};  // 0: only the total limit bounds the connection
  std::chrono::milliseconds total{0};    // whole request, body included; 0: none
};

// A transport failure, classified the way the updater's texts need it.
struct Failure {
  enum class Kind { timeout, connect, send, body, other };
  Kind kind = Kind::other;
  std::string text;  // the client's full error text
};

struct Request {
  bool head = false;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
};

struct Response {
  long status = 0;
  // Headers of the final response, names lower-cased, values without surrounding blanks,
  // in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (name in lower case).
  std::optional<std::string> header(std::string_view lower_name) const;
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
  Exchange(Client& client, const CancelReceiver* cancel);
  enum class Drive { predicate, done, cancelled, deadline };
  template <class Pred>
  Drive drive(Clock::time_point limit, Pred pred);
  void finish_failure();

  Client& client_;
  const CancelReceiver* cancel_;
  CancelReceiver::WakeToken wake_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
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
  // Error: the client's reason ("Failed to create HTTP client: {}" is the caller's wording).
  static std::expected<std::unique_ptr<Client>, std::string> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts a request; `cancel` (may be null) interrupts every wait of the exchange.
  std::expected<std::unique_ptr<Exchange>, std::string> send(const Request& request,
                                                             const CancelReceiver* cancel = nullptr);

  // Every wait of this client's exchanges ends with Wait::deadline at `t`.
  void set_deadline(Clock::time_point t) { deadline_ = t; }
  void clear_deadline() { deadline_ = Clock::time_point::max(); }
  // Whether a wait ended because of that deadline.
  bool deadline_hit() const { return deadline_hit_; }

 private:
  friend class Exchange;
  Client() = default;
  ClientOptions options_;
  CURLM* multi_ = nullptr;
  std::string ca_file_;
  curl_slist* resolve_list_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool deadline_hit_ = false;
};

}  // namespace update::http
