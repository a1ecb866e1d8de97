/*
 * Runs HTTP requests over libcurl on the calling thread. Client::create checks the options and
 * makes the multi handle; send configures an Exchange and attaches it to that handle. The transfer
 * then moves only inside the waits, await_headers first and next_chunk or read_body after it,
 * which all go through drive, while libcurl calls back into Callbacks to set the state that
 * drive's conditions test. Body bytes are accepted only while next_chunk has a sink in place;
 * otherwise the transfer pauses. A Client must outlive its Exchanges, which use its multi handle,
 * options and deadline.
 */
#include "core/http_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace http {
namespace {

// Upper bound of one poll, so a missed wake-up can never stall a wait for long.
constexpr std::chrono::milliseconds MAX_POLL{1000};

// One code can give two kinds, depending on whether the final headers have arrived:
// CURLE_PARTIAL_FILE is body after them and send before. Timeout and connection codes keep their
// kind either way.
Failure::Kind classify(CURLcode code, bool headers_done) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::Kind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return Failure::Kind::connect;
    case CURLE_SEND_ERROR:
      return Failure::Kind::send;
    case CURLE_RECV_ERROR:
      // Before the response: the answer could not be received (a header larger than libcurl
      // accepts, for one), which libcurl's own text says; after it the body broke off.
      return headers_done ? Failure::Kind::body : Failure::Kind::other;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      // Before the response the request did not go through; after it the body broke off.
      return headers_done ? Failure::Kind::body : Failure::Kind::send;
    default:
      return Failure::Kind::other;
  }
}

}  // namespace

void StringList::append(const std::string& line) {
  if (curl_slist* grown = libcurl::api().curl_slist_append(list_.get(), line.c_str())) {
    (void)list_.release();
    // The old head must be released first: curl_slist_append returns that same head for a
    // non-empty list, so a plain reset would free the list it had just stored.
    list_.reset(grown);
  }
}

std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

// In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, so the phrase starts at 13. "HTTP/2 200"
// has no second blank and gives an empty string.
std::string Response::reason() const {
  const auto first = status_line.find(' ');
  const auto second = first == std::string::npos ? first : status_line.find(' ', first + 1);
  return second == std::string::npos ? std::string() : status_line.substr(second + 1);
}

// libcurl's C callbacks; they only record what arrived and never throw.
struct Exchange::Callbacks {
  // libcurl passes one whole header line per call, without a terminating null. Every path returns
  // the full length, since any other value aborts the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto& x = *static_cast<Exchange*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // Interim, redirect and final responses each open with a status line, so what the previous
      // block gathered is dropped here.
      x.pending_ = Response{};
      x.location_seen_ = false;
      x.pending_.status_line = std::string(ascii::trim_end(line, "\r\n"));
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        long code = 0;
        // "404" builds up as 4, 40, 404. Without digits the status stays 0, and the blank-line
        // branch then never accepts the block as the response.
        for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
          code = code * 10 + (line[i] - '0');
        x.pending_.status = code;
      }
      return len;
    }
    // Trailers after a body come through this callback too. By then pending_ has been reset to
    // status 0, so they collect there and response_ keeps its headers.
    if (line == "\r\n" || line == "\n") {
      const long code = x.pending_.status;
      if (code < 200) return len;  // an informational block; the real one follows
      // A redirect that libcurl is about to follow is not the answer.
      if (code >= 300 && code < 400 && code != 304 && x.location_seen_ &&
          x.client_.options_.max_redirects > 0)
        return len;
      x.response_ = std::move(x.pending_);
      x.pending_ = Response{};
      x.headers_done_ = true;
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "location") x.location_seen_ = true;
    x.pending_.headers.emplace_back(
        std::move(name),
        std::string(ascii::trim_end(ascii::trim_start(line.substr(colon + 1), ascii::BLANKS), " \t\r\n")));
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto& x = *static_cast<Exchange*>(user);
    const size_t len = size * count;
    if (x.sink_ == nullptr) {
      // Nobody reads yet: libcurl keeps the bytes and hands them over again on resume.
      x.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    bool keep = false;
    // An exception must not unwind through libcurl's C frames, so a sink that throws counts as one
    // that returned false.
    try {
      keep = (*x.sink_)(std::string_view(data, len));
    } catch (...) {
      keep = false;
    }
    if (!keep) {
      // Returning 0 makes libcurl end the transfer with a write error; this flag lets next_chunk
      // report the sink's choice instead of a failure.
      x.stopped_ = true;
      return 0;
    }
    ++x.delivered_;
    return len;
  }
};

Exchange::Exchange(Client& client, const CancelSignal* cancel) : client_(client), cancel_(cancel) {}

Exchange::~Exchange() {
  // The wake-up is unregistered first, so a cancellation no longer reaches for the multi handle on
  // behalf of this exchange. The easy handle must leave the multi handle before the member's
  // destructor cleans it up.
  wake_.reset();
  if (attached_) libcurl::api().curl_multi_remove_handle(client_.multi_.get(), easy_.get());
}

// The order of the checks decides ties: cancellation beats a condition that holds, the condition
// beats a finished transfer, and both of those beat a deadline. Headers that arrive in the same
// step that ends the transfer therefore still count as ready.
template <class Pred>
Exchange::Drive Exchange::drive(Clock::time_point limit, Pred pred) {
  CURLM* multi = client_.multi_.get();
  for (;;) {
    if (cancel_ && cancel_->cancelled()) return Drive::cancelled;
    if (pred()) return Drive::predicate;
    if (done_) return Drive::done;
    const auto now = Clock::now();
    if (now >= client_.deadline_) {
      client_.deadline_hit_ = true;
      return Drive::deadline;
    }
    if (now >= limit) return Drive::deadline;

    int running = 0;
    libcurl::api().curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = libcurl::api().curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) {
        done_ = true;
        code_ = msg->data.result;
      }
    }
    // Goes back to the top, where the outcome is chosen, instead of sleeping in the poll when
    // there is nothing left to wait for.
    if (pred() || done_ || (cancel_ && cancel_->cancelled())) continue;

    // The nearest bound wins: with a limit of time_point::max() and no client deadline the poll
    // lasts at most 1000 ms. If the limit passed 3 ms ago during the perform step, the wait is -3
    // and the clamp makes it 0.
    const auto until = std::min({limit, client_.deadline_, Clock::now() + MAX_POLL});
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    libcurl::api().curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 0, 1000)),
                                   nullptr);
  }
}

void Exchange::finish_failure() {
  failure_.kind = classify(code_, headers_done_);
  failure_.reason = libcurl::api().curl_easy_strerror(code_);
  failure_.detail = errbuf_;
  failure_.text =
      failure_.detail.empty() ? failure_.reason : fmt::format("{}: {}", failure_.reason, failure_.detail);
}

Wait Exchange::await_headers(Clock::time_point limit) {
  switch (drive(limit, [&] { return headers_done_; })) {
    case Drive::predicate:
      return Wait::ready;
    case Drive::cancelled:
      return Wait::cancelled;
    case Drive::deadline:
      return Wait::deadline;
    case Drive::done:
      break;
  }
  if (headers_done_) return Wait::ready;
  if (code_ == CURLE_OK) {
    // Finished without a final header block (a response libcurl accepted but we did not
    // recognise): treat it as a broken answer.
    code_ = CURLE_WEIRD_SERVER_REPLY;
    failure_.headless = true;
  }
  finish_failure();
  return Wait::failed;
}

// The length is that of the body as sent, so with decode_body on, the sink can receive a different
// number of bytes.
std::optional<std::uint64_t> Exchange::announced_length() const {
  curl_off_t length = -1;
  if (libcurl::api().curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) !=
          CURLE_OK ||
      length < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

Chunk Exchange::next_chunk(Clock::time_point limit, const Sink& sink) {
  // The sink and the zeroed count must be in place before the transfer is resumed, because
  // curl_easy_pause may deliver the held bytes from within the call. One call can feed the sink
  // several times, as delivered_ counts chunks and the condition is tested only between steps.
  sink_ = &sink;
  delivered_ = 0;
  if (paused_) {
    paused_ = false;
    libcurl::api().curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  }
  auto outcome = drive(limit, [&] { return delivered_ > 0 || stopped_; });
  sink_ = nullptr;
  // Tested before the outcome, because a refusing sink also ends the transfer with an error. The
  // flag is not cleared, so later calls report stopped as well.
  if (stopped_) return Chunk::stopped;
  switch (outcome) {
    case Drive::predicate:
      return Chunk::data;
    case Drive::cancelled:
      return Chunk::cancelled;
    case Drive::deadline:
      return Chunk::deadline;
    case Drive::done:
      break;
  }
  if (delivered_ > 0) return Chunk::data;
  if (code_ == CURLE_OK) return Chunk::end;
  finish_failure();
  return Chunk::failed;
}

Wait Exchange::read_body(Clock::time_point limit, std::string& out, std::size_t max) {
  bool too_large = false;
  Sink sink = [&](std::string_view bytes) {
    // Whatever `out` already holds counts towards the limit. With 10 bytes in it and a max of 16,
    // a chunk of 6 fits, while one of 7 is refused whole and none of it is appended.
    if (out.size() + bytes.size() > max) {
      too_large = true;
      return false;
    }
    out.append(bytes);
    return true;
  };
  for (;;) {
    switch (next_chunk(limit, sink)) {
      case Chunk::data:
        continue;
      case Chunk::end:
        return Wait::ready;
      case Chunk::stopped:
        // A stop does not go through finish_failure, so the failure is filled in here. too_large
        // is false when, for instance, the append itself threw.
        failure_ = {};
        failure_.text = too_large ? "response body too large" : "body read stopped";
        return Wait::failed;
      case Chunk::failed:
        return Wait::failed;
      case Chunk::cancelled:
        return Wait::cancelled;
      case Chunk::deadline:
        return Wait::deadline;
    }
  }
}

std::expected<std::unique_ptr<Client>, std::string> Client::create(ClientOptions options) {
  std::unique_ptr<Client> client(new Client());
  if (!options.ca_file.empty() && ::access(options.ca_file.c_str(), R_OK) != 0)
    return std::unexpected(fmt::format("cannot read the CA file {}", options.ca_file));
  // The pins are copied before the options are moved away on the next line.
  for (const auto& pin : options.resolve) client->resolve_list_.append(pin);
  client->options_ = std::move(options);
  client->multi_.reset(libcurl::api().curl_multi_init());
  if (!client->multi_) return std::unexpected("the transfer engine could not be created");
  return client;
}

std::expected<std::unique_ptr<Exchange>, std::string> Client::send(const Request& request,
                                                                   const CancelSignal* cancel) {
  std::unique_ptr<Exchange> x(new Exchange(*this, cancel));
  x->easy_.reset(libcurl::api().curl_easy_init());
  if (!x->easy_) return std::unexpected("the request could not be created");
  CURL* c = x->easy_.get();
  for (const auto& h : request.headers) x->header_list_.append(h);
  const ClientOptions& o = options_;

  libcurl::api().curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.method == Request::Method::head) libcurl::api().curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.method == Request::Method::post) {
    // libcurl does not copy POSTFIELDS, so the exchange keeps its own body and the caller's
    // request may go away after send. The explicit size lets the body contain null bytes. The
    // header list, pins and error buffer are likewise only pointed to, and live in the Exchange or
    // the Client.
    x->body_ = request.body;
    libcurl::api().curl_easy_setopt(c, CURLOPT_POST, 1L);
    libcurl::api().curl_easy_setopt(c, CURLOPT_POSTFIELDS, x->body_.c_str());
    libcurl::api().curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(x->body_.size()));
  }
  libcurl::api().curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, o.protocols.c_str());
  libcurl::api().curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, o.protocols.c_str());
  libcurl::api().curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.max_redirects > 0 ? 1L : 0L);
  if (o.max_redirects > 0) libcurl::api().curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.max_redirects);
  libcurl::api().curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  if (!o.user_agent.empty()) libcurl::api().curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (o.no_proxy) libcurl::api().curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (o.decode_body) libcurl::api().curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Keeps libcurl from using signals for its timeouts, since those would affect the whole process.
  libcurl::api().curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  libcurl::api().curl_easy_setopt(c, CURLOPT_BUFFERSIZE, o.buffer_bytes);
  if (o.connect.count() > 0)
    libcurl::api().curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect.count()));
  if (o.total.count() > 0)
    libcurl::api().curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total.count()));
  // A stall of 1500 ms becomes (1500 + 999) / 1000 = 2 seconds, and 1000 ms stays 1.
  if (o.stall.count() > 0) {
    // At least one byte a second, over the stall time rounded up to whole seconds.
    libcurl::api().curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    libcurl::api().curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                                    std::max(1L, static_cast<long>((o.stall.count() + 999) / 1000)));
  }
  if (!o.ca_file.empty()) libcurl::api().curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  if (resolve_list_.get()) libcurl::api().curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_list_.get());
  if (x->header_list_.get()) libcurl::api().curl_easy_setopt(c, CURLOPT_HTTPHEADER, x->header_list_.get());
  libcurl::api().curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x->errbuf_);
  libcurl::api().curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Exchange::Callbacks::on_header);
  libcurl::api().curl_easy_setopt(c, CURLOPT_HEADERDATA, x.get());
  libcurl::api().curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Exchange::Callbacks::on_body);
  libcurl::api().curl_easy_setopt(c, CURLOPT_WRITEDATA, x.get());

  if (libcurl::api().curl_multi_add_handle(multi_.get(), c) != CURLM_OK)
    return std::unexpected("the request could not be started");
  x->attached_ = true;
  if (cancel) {
    CURLM* multi = multi_.get();
    // curl_multi_wakeup may be called from another thread, and a wake-up sent before the poll
    // makes the next poll return at once. A cancellation that came before this registration is
    // caught by drive's first check.
    x->wake_ = cancel->on_cancel([multi] { libcurl::api().curl_multi_wakeup(multi); });
  }
  return x;
}

std::expected<Response, LocalPostFailure> post_local(const std::string& url, const std::string& body,
                                                     std::string_view content_type,
                                                     std::chrono::milliseconds timeout) {
  // A `timeout` of zero or less sets no limit in send, and the waits below have none of their own,
  // so it must be positive for the call to be bounded. The client is declared before the exchange
  // and so is destroyed after it.
  auto client =
      Client::create({.total = timeout, .protocols = "http,https", .max_redirects = 0, .no_proxy = true});
  if (!client) return std::unexpected(LocalPostFailure{true, "the HTTP client could not be initialised"});
  Request request{.method = Request::Method::post, .url = url, .headers = {}, .body = body};
  // "Content-Type:" with no value keeps libcurl from adding its form type to a bodiless POST.
  request.headers.push_back("Content-Type:" + (content_type.empty() ? "" : " " + std::string(content_type)));
  // An empty value removes the "Expect: 100-continue" that libcurl may add to a large POST, which
  // would hold the body back for an interim reply.
  request.headers.emplace_back("Expect:");
  auto exchange = (*client)->send(request);
  if (!exchange) return std::unexpected(LocalPostFailure{true, "the HTTP client could not be initialised"});
  // The time limit is libcurl's; the waits only follow it.
  auto& x = **exchange;
  if (x.await_headers(Clock::time_point::max()) != Wait::ready)
    return std::unexpected(LocalPostFailure{false, x.failure().reason});
  // The body is not kept, but read to its end so a broken answer is still a failure.
  const Sink discard = [](std::string_view) { return true; };
  for (;;) {
    switch (x.next_chunk(Clock::time_point::max(), discard)) {
      case Chunk::data:
        continue;
      case Chunk::end:
        return x.response();
      // In practice this is Chunk::failed: the sink never refuses, no cancel signal was given and
      // no deadline is set.
      default:
        return std::unexpected(LocalPostFailure{false, x.failure().reason});
    }
  }
}

}  // namespace http
