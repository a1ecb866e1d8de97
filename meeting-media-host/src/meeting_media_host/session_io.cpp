// The three pipe threads of a session: the status-line reader on the helper's standard
// output (with the live audio queue it fills) and the control writer on its standard input.
// The standard-error reader is in diagnostics.cpp.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "common/write_all.hpp"
#include "protocol.hpp"
#include "meeting_media_host/session_state.hpp"
#include "meeting_media_host/text.hpp"

namespace meeting_media_host {
namespace {

// A line of exactly 1048576 bytes with its newline passes; one byte more ends the reader.
constexpr std::size_t MAX_STATUS_LINE = 1048576;  // newline included
// 1,000,000,000 / 62500 gives 16000 samples per second, at two bytes each, so MAX_LIVE_BYTES
// (160000) holds five seconds.
constexpr std::uint64_t NS_PER_SAMPLE = 62500;
constexpr std::size_t FIRST_WARNING_CHARS = 1024;

// The finite test comes first because std::clamp would hand a NaN through; infinity also becomes
// 0, while 1.5 becomes 1.
double clamp_level(double v) {
  if (!std::isfinite(v)) return 0.0;
  return std::clamp(v, 0.0, 1.0);
}

// Limits are checked on the whole batch first, then packet by packet. A recorded live failure
// blocks queueing but leaves the session itself running.
void apply_live(State& s, std::vector<Packet>& audio, std::optional<std::string> live_failure) {
  if (live_failure) s.live_failed(std::move(*live_failure));
  if (audio.size() > MAX_LIVE_PACKETS) {
    s.live_failed("host_live_packet_overflow");
  } else {
    std::uint64_t total = 0;
    for (const auto& p : audio) total += p.pcm.size();
    if (total > MAX_LIVE_BYTES) s.live_failed("host_live_gap_or_overflow");
  }
  for (auto& p : audio) {
    // Covers the failures recorded above as well as one left by an earlier reply.
    if (s.live_failure) return;
    if (p.pcm.empty()) continue;
    // A packet may start later than next_pts_ns but not before it, so queued audio never overlaps.
    // The size limit also lets the eviction loop below end.
    if (p.pcm.size() % 2 != 0 || p.pcm.size() > MAX_LIVE_BYTES || p.pts_ns < s.next_pts_ns) {
      s.live_failed("host_live_gap_or_overflow");
      return;
    }
    // 3200 bytes are 1600 samples, so 100,000,000 ns.
    const std::uint64_t duration = (p.pcm.size() / 2) * NS_PER_SAMPLE;
    // Compared by subtraction because the sum itself could wrap, and a wrapped next_pts_ns would
    // let older audio in.
    if (p.pts_ns > std::numeric_limits<std::uint64_t>::max() - duration) {
      s.live_failed("invalid_live_timestamp");
      return;
    }
    // The oldest packets give way to the new one: with 159000 bytes queued, a 3200-byte packet
    // evicts from the front. front() is never called on an empty queue, since queued_bytes is then
    // 0 and the packet alone fits.
    while (s.live.size() >= MAX_LIVE_PACKETS || s.queued_bytes + p.pcm.size() > MAX_LIVE_BYTES) {
      s.queued_bytes -= s.live.front().pcm.size();
      s.live.pop_front();
    }
    s.next_pts_ns = p.pts_ns + duration;
    // Counted before the move, which takes the bytes out of p.
    s.queued_bytes += p.pcm.size();
    s.live.push_back(std::move(p));
  }
}

}  // namespace

// Runs with the lock held by read_output. Counters only rise, and the first warning and `started`
// stay once set.
void apply_reply(State& s, worker::Response r) {
  const worker::State& line = r.state;
  s.captured_frames = std::max(s.captured_frames, line.captured_frames);
  s.levels = {clamp_level(line.levels[0]), clamp_level(line.levels[1])};
  s.quality_warnings = std::max(s.quality_warnings, line.quality_warnings);
  if (!s.first_warning && line.first_warning)
    s.first_warning = std::string(text::first_scalars(*line.first_warning, FIRST_WARNING_CHARS));
  if (line.phase == "recording" && line.captured_frames != 0) s.started = true;
  if (line.phase == "stopped") {
    s.stop_replied = true;
    s.reason = line.reason;
    // The helper is ending by itself here: the failure is recorded without asking it to stop.
    if (line.reason != "requested" && line.reason != "owner_disconnected" && !s.failure)
      s.failure = s.failure_of(line.reason, "Media process ended abnormally");
  }
  // Comes last because `line` refers to r.state, whose live_failure is moved away here.
  apply_live(s, r.audio, std::move(r.state.live_failure));
}

void read_output(sys::UniqueFd out, std::shared_ptr<Shared> shared) {
  std::string buffer;
  std::size_t scanned = 0;
  for (;;) {
    // Resumes where the last search ended, so a long line arriving in 8192-byte chunks is not
    // rescanned from its start.
    auto newline = buffer.find('\n', scanned);
    if (newline == std::string::npos) {
      scanned = buffer.size();
      if (buffer.size() > MAX_STATUS_LINE) {
        shared->fail("invalid_reply", "Media response exceeded its framing limit");
        break;
      }
      char chunk[8192];
      ssize_t n = ::read(out.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of output is clean only between lines; leftover bytes mean a reply was cut short.
      if (n == 0 && buffer.empty()) {
        break;
      }
      if (n <= 0) {
        if (n == 0) {
          // The lock is confined to this block because fail() takes it itself.
          std::lock_guard lock(shared->mutex);
          shared->state.output_cut_short = true;
        }
        shared->fail("invalid_reply", "Media response exceeded its framing limit");
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (newline + 1 > MAX_STATUS_LINE) {
      shared->fail("invalid_reply", "Media response exceeded its framing limit");
      break;
    }
    auto reply = worker::decode_response(std::string_view(buffer).substr(0, newline + 1));
    // Erased only after decoding, which reads a view into this buffer. Bytes of the following line
    // stay for the next pass.
    buffer.erase(0, newline + 1);
    scanned = 0;
    if (!reply) {
      shared->fail("invalid_reply", "Invalid media response");
      break;
    }
    if (reply->state.version != worker::PROTOCOL_VERSION ||
        (reply->id == 0 && reply->state.phase == "starting")) {
      shared->fail("invalid_reply", "Unsupported media response version or event");
      break;
    }
    {
      std::lock_guard lock(shared->mutex);
      // Once output is no longer accepted, the decoded reply is dropped and reading ends.
      if (!shared->state.accepting_output) break;
      apply_reply(shared->state, std::move(*reply));
    }
    shared->changed.notify_all();
  }
  out.reset();
  // Clears this reader's bit alone: 3 becomes 2 while the standard-error reader still runs.
  shared->readers.fetch_and(static_cast<std::uint8_t>(~STDOUT_READER));
}

void write_control(sys::UniqueFd in, std::shared_ptr<Shared> shared) {
  for (;;) {
    worker::Command command;
    // Checked before waiting, so a stop goes ahead of a pending poll.
    if (shared->stop) {
      command = worker::Command::stop;
    } else {
      // Sleeps until a page poll, the dropped session or a stop request; a stop only wakes it
      // to look at the flag again.
      auto got = shared->poll.receive();
      if (got == PollChannel::Receive::woken) continue;
      command = got == PollChannel::Receive::signal ? worker::Command::poll : worker::Command::stop;
    }
    // The counter starts at 1, so requests do not begin with id 0, which read_output treats
    // specially.
    std::string line = worker::encode_request(shared->next_id.fetch_add(1), command);
    if (!sys::write_all(in.get(), line)) {
      shared->fail(std::string(CONTROL_WRITE_FAILED), "Media control pipe closed");
      break;
    }
    // Stop is the last command; closing the pipe afterwards gives the helper end of input.
    if (command == worker::Command::stop) break;
  }
  in.reset();
}

}  // namespace meeting_media_host
