/*
 * Runs HTTPS requests on libcurl's multi interface, on the thread that waits for them. A client
 * sets up each request and adds it to its multi handle; the transfer then advances only while one
 * of the exchange's waits runs the shared drive loop. Callbacks invoked from that loop record the
 * headers and pass body bytes to the current sink, or pause the transfer when there is none.
 * Callers wait for the headers first, then pull the body. An exchange must be destroyed before its
 * client, whose multi handle it uses.
 */
#include "update/curl_client.hpp"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "update/config.hpp"

namespace update::http {
namespace {

constexpr long BUFFER_BYTES = 128 * 1024;
constexpr long MAX_REDIRECTS = 10;
// Upper bound of one poll, so a missed wake-up can never stall a wait for long.
constexpr std::chrono::milliseconds MAX_POLL{1000};

// libcurl's global setup has to precede its other calls; the once flag lets several threads create
// clients at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The same receive error means different things depending on progress: CURLE_RECV_ERROR is `send`
// before the final headers and `body` after them. A timeout is `timeout` in either phase.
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

// The comparison is exact and stored names are lower case, so "Content-Length" finds nothing while
// "content-length" does.
std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

// libcurl's C callbacks; they only record what arrived and never throw.
struct Exchange::Callbacks {
  static size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto& x = *static_cast<Exchange*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    // Each status line starts a new header block, for example after a redirect; resetting here
    // keeps headers of an earlier hop out of the final response. "HTTP/1.1 302 Found" yields
    // status 302.
    if (line.starts_with("HTTP/")) {
      x.pending_ = Response{};
      x.location_seen_ = false;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        long code = 0;
        for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
          code = code * 10 + (line[i] - '0');
        x.pending_.status = code;
      }
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      const long code = x.pending_.status;
      if (code < 200) return len;  // an informational block; the real one follows
      // A redirect that libcurl is about to follow is not the answer.
      if (code >= 300 && code < 400 && code != 304 && x.location_seen_) return len;
      x.response_ = std::move(x.pending_);
      // The fresh record has status 0, so a blank line arriving later is ignored by the check for
      // codes below 200 and cannot replace the response.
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
    // An exception must not unwind through libcurl's C frames, so a throwing sink is treated like
    // one that returned false.
    try {
      keep = (*x.sink_)(std::string_view(data, len));
    } catch (...) {
      keep = false;
    }
    if (!keep) {
      x.stopped_ = true;
      // Returning fewer bytes than were offered makes libcurl abort the transfer; `stopped_` lets
      // next_chunk tell this from a network error.
      return 0;
    }
    // Counts callbacks, not bytes; next_chunk only needs to know whether something arrived.
    ++x.delivered_;
    return len;
  }
};

Exchange::Exchange(Client& client, const CancelReceiver* cancel) : client_(client), cancel_(cancel) {}

// The waker goes first, so that a cancelling thread can no longer signal the multi handle for this
// exchange. The header list goes last because libcurl uses it without copying it.
Exchange::~Exchange() {
  wake_.reset();
  if (easy_) {
    curl_multi_remove_handle(client_.multi_, easy_);
    curl_easy_cleanup(easy_);
  }
  if (header_list_) curl_slist_free_all(header_list_);
}

template <class Pred>
Exchange::Drive Exchange::drive(Clock::time_point limit, Pred pred) {
  for (;;) {
    if (cancel_ && cancel_->cancelled()) return Drive::cancelled;
    if (pred()) return Drive::predicate;
    if (done_) return Drive::done;
    const auto now = Clock::now();
    // Tested before the caller's limit, so deadline_hit() is also true when both have passed.
    if (now >= client_.deadline_) {
      client_.deadline_hit_ = true;
      return Drive::deadline;
    }
    if (now >= limit) return Drive::deadline;

    int running = 0;
    curl_multi_perform(client_.multi_, &running);
    int queued = 0;
    // Reading a message removes it from the queue, and one for another handle is dropped here, so
    // run a client's exchanges one after another.
    while (CURLMsg* msg = curl_multi_info_read(client_.multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        code_ = msg->data.result;
      }
    }
    // The callbacks may have changed the state during the perform call; looping back avoids
    // sleeping in the poll when there is already a result.
    if (pred() || done_ || (cancel_ && cancel_->cancelled())) continue;

    const auto until = std::min({limit, client_.deadline_, Clock::now() + MAX_POLL});
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Unlike a plain sleep, this poll can be ended from another thread by curl_multi_wakeup, which
    // the cancel waker calls. With 250 ms left it waits at most 250 ms, with an hour left at most
    // 1000.
    curl_multi_poll(client_.multi_, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 0, 1000)),
                    nullptr);
  }
}

// Uses the final `code_`, so it may run only after the transfer is done. The error buffer, when
// filled, adds the detail to libcurl's generic text.
void Exchange::finish_failure() {
  failure_.kind = classify(code_, headers_done_);
  failure_.text = errbuf_[0] ? fmt::format("{}: {}", curl_easy_strerror(code_), errbuf_)
                             : std::string(curl_easy_strerror(code_));
}

// Once the headers are in, the result is ready even if the transfer has already failed; that
// failure then comes from next_chunk.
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
  }
  finish_failure();
  return Wait::failed;
}

// The sink is borrowed for this call only. `data` means at least one callback delivered bytes, but
// `cancelled` can also follow a delivery, so progress should be counted inside the sink.
Chunk Exchange::next_chunk(Clock::time_point limit, const Sink& sink) {
  sink_ = &sink;
  delivered_ = 0;
  if (paused_) {
    paused_ = false;
    // libcurl may call on_body from within this call, so the sink and the zeroed counter have to
    // be set beforehand.
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  auto outcome = drive(limit, [&] { return delivered_ > 0 || stopped_; });
  sink_ = nullptr;
  // Checked before the outcome, because a refusing sink also ends the transfer with an error code.
  // The flag is never cleared, so later calls return `stopped` too.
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

// The limit covers the whole body, not each chunk. Bytes already in `out` count towards `max`, and
// a failed read leaves the part received so far there.
Wait Exchange::read_body(Clock::time_point limit, std::string& out, std::size_t max) {
  bool too_large = false;
  Sink sink = [&](std::string_view bytes) {
    // The chunk that would cross the bound is refused whole: with max 10 and 8 bytes held, 3 more
    // leave `out` at 8.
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
        failure_ = {Failure::Kind::other, too_large ? "response body too large" : "body read stopped"};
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
  global_init();
  // The configuration is read once per client, so a later replacement affects only clients created
  // after it.
  const UpdateConfig cfg = config();
  std::unique_ptr<Client> client(new Client());
  client->options_ = options;
  if (!cfg.ca_file.empty()) {
    // Checking now reports an unreadable file by name, rather than as a TLS failure on the first
    // request.
    if (::access(cfg.ca_file.c_str(), R_OK) != 0)
      return std::unexpected(fmt::format("cannot read the CA file {}", cfg.ca_file));
    client->ca_file_ = cfg.ca_file;
  }
  for (const auto& pin : cfg.resolve)
    client->resolve_list_ = curl_slist_append(client->resolve_list_, pin.c_str());
  client->multi_ = curl_multi_init();
  if (client->multi_ == nullptr) return std::unexpected("the transfer engine could not be created");
  return client;
}

Client::~Client() {
  if (multi_) curl_multi_cleanup(multi_);
  if (resolve_list_) curl_slist_free_all(resolve_list_);
}

// Only prepares the request and adds it to the multi handle; the first wait moves it. `cancel`
// must outlive the exchange, which keeps the pointer.
std::expected<std::unique_ptr<Exchange>, std::string> Client::send(const Request& request,
                                                                   const CancelReceiver* cancel) {
  std::unique_ptr<Exchange> x(new Exchange(*this, cancel));
  CURL* c = curl_easy_init();
  if (c == nullptr) return std::unexpected("the request could not be created");
  x->easy_ = c;
  for (const auto& h : request.headers) x->header_list_ = curl_slist_append(x->header_list_, h.c_str());

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Tovrane-App");
  // Stops libcurl from using signals for timeouts, which would be unsafe in a threaded program.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, BUFFER_BYTES);
  if (options_.connect.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect.count()));
  if (options_.total.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total.count()));
  if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
  if (resolve_list_) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_list_);
  if (x->header_list_) curl_easy_setopt(c, CURLOPT_HTTPHEADER, x->header_list_);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x->errbuf_);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Exchange::Callbacks::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, x.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Exchange::Callbacks::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, x.get());

  if (curl_multi_add_handle(multi_, c) != CURLM_OK) {
    curl_easy_cleanup(c);
    // This handle was never added, so it is cleared to keep the destructor from removing and
    // freeing it again.
    x->easy_ = nullptr;
    return std::unexpected("the request could not be started");
  }
  // A cancellation that came before this registration is not lost: drive checks the flag before
  // its first poll.
  if (cancel) {
    CURLM* multi = multi_;
    x->wake_ = cancel->on_cancel([multi] { curl_multi_wakeup(multi); });
  }
  return x;
}

}  // namespace update::http
