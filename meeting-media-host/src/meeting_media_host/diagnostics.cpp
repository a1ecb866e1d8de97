// The helper's standard error as the supervisor keeps it (start-up stages and the raw tail),
// start-up traces, and how failures are built and recorded.
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/text.hpp"
#include "meeting_media_host/session_state.hpp"
#include "meeting_media_host/text.hpp"

namespace meeting_media_host {
namespace {

constexpr std::string_view STAGE_PREFIX = "native_startup_stage ";

// Rounds down to whole milliseconds (1.9 ms gives 1). A negative span becomes 0, as the unsigned
// cast would turn it into a huge number.
std::uint64_t whole_ms(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool stage_name(std::string_view text, std::string_view& name) {
  // The prefix is 21 bytes, so these limits allow a name of 1 to 48 bytes.
  if (text.size() < 22 || text.size() > 69 || !text.starts_with(STAGE_PREFIX)) return false;
  name = text.substr(STAGE_PREFIX.size());
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

}  // namespace

// A stage line never reaches the tail, even when it is a repeat or the list is full; a repeated
// stage keeps its first time.
void State::record_stderr_line(std::string_view line) {
  std::string decoded = ::text::lossy_utf8(line);
  std::string_view name;
  if (stage_name(::text::trim_end(decoded), name)) {
    if (stages.size() >= MAX_STAGES) return;
    for (const auto& s : stages)
      if (s.stage == name) return;
    stages.push_back({std::string(name), whole_ms(Clock::now() - started_at)});
    return;
  }
  // The tail holds raw bytes and is cut at the front, perhaps inside a character; `append_stderr`
  // decodes it when it is used.
  stderr_tail.append(line);
  if (stderr_tail.size() > STDERR_TAIL_BYTES) stderr_tail.erase(0, stderr_tail.size() - STDERR_TAIL_BYTES);
}

StartupTrace State::startup_trace() const {
  StartupTrace t;
  t.stage = stages.empty() ? "spawned" : stages.back().stage;
  t.elapsed_ms = whole_ms(Clock::now() - started_at);
  t.stages = stages;
  t.warnings = warnings;
  return t;
}

Failure State::failure_of(std::string kind, std::string message) const {
  Failure f{std::move(kind), std::move(message), std::nullopt};
  // Only a failure before the start completed carries the trace.
  if (!started) f.startup = startup_trace();
  if (f.kind == "startup_timeout" || f.kind == "shutdown_timeout") append_stderr(f);
  return f;
}

void State::append_stderr(Failure& f) const {
  std::string tail_text(::text::trim(::text::lossy_utf8(stderr_tail)));
  // Text from an earlier marker on is dropped first, so a second call replaces the tail and does
  // not add another.
  std::string base = f.message.substr(0, f.message.find(TAIL_MARKER));
  std::size_t base_chars = text::scalars(base);
  // This check also keeps the unsigned subtraction for `room` from wrapping. With a limit of 100,
  // a marker of 10 and a base of 60, the last 30 characters of the tail fit.
  if (tail_text.empty() || base_chars >= MESSAGE_CHARS - TAIL_MARKER.size()) {
    f.message = std::string(text::first_scalars(base, MESSAGE_CHARS));
    return;
  }
  std::size_t room = MESSAGE_CHARS - TAIL_MARKER.size() - base_chars;
  f.message = base;
  f.message += TAIL_MARKER;
  f.message += text::last_scalars(tail_text, room);
}

void State::add_warning(std::string_view warning) {
  if (warnings.size() >= MAX_WARNINGS) return;
  // Decoded before the cut, so characters are counted on well-formed text.
  std::string valid = ::text::lossy_utf8(warning);
  warnings.emplace_back(text::first_scalars(valid, WARNING_CHARS));
}

void State::live_failed(std::string reason) {
  // The first reason stays, but the queue is emptied each time, and its byte count with it.
  if (!live_failure) live_failure = std::move(reason);
  live.clear();
  queued_bytes = 0;
}

void Shared::fail(std::string kind, std::string message) {
  {
    std::lock_guard lock(mutex);
    // The first failure wins; later ones still request the stop and wake the waiters.
    if (!state.failure) {
      std::string valid = ::text::lossy_utf8(message);
      state.failure =
          state.failure_of(std::move(kind), std::string(text::first_scalars(valid, FAILURE_CHARS)));
    }
    request_stop();
  }
  // Notified after the lock is released, so a woken thread does not run straight into a held
  // mutex.
  changed.notify_all();
}

void Shared::mark_exited() {
  {
    std::lock_guard lock(mutex);
    state.exited = true;
    request_stop();
  }
  changed.notify_all();
}

void read_diagnostics(sys::UniqueFd err, std::shared_ptr<Shared> shared) {
  std::string line;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(err.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked only after the read returns: a silent helper would otherwise block everyone else who
    // needs the state.
    std::lock_guard lock(shared->mutex);
    for (ssize_t i = 0; i < n; ++i) {
      line.push_back(buf[i]);
      // A line over the limit is recorded in pieces, which bounds the memory it can take.
      if (buf[i] == '\n' || line.size() >= STDERR_LINE_BYTES) {
        shared->state.record_stderr_line(line);
        line.clear();
      }
    }
  }
  // Output that ended without a newline still counts as a line.
  if (!line.empty()) {
    std::lock_guard lock(shared->mutex);
    shared->state.record_stderr_line(line);
  }
  // Closed before the reader's bit is cleared, so whoever sees the bit gone knows the descriptor
  // is closed too.
  err.reset();
  shared->readers.fetch_and(static_cast<std::uint8_t>(~STDERR_READER));
}

}  // namespace meeting_media_host
