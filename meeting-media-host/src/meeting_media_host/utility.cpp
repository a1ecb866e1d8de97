// One-shot helper runs: two bounded readers, a 10 ms exit poll under the budget, and a
// background reaper for a helper that had to be killed.
#include "meeting_media_host/utility.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/one_shot.hpp"
#include "base/threads.hpp"
#include "base/text.hpp"
#include "common/try.hpp"
#include "meeting_media_host/text.hpp"

namespace utility {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<std::string, std::string>;

constexpr auto CLOSE_WAIT = std::chrono::milliseconds(500);

// What one reader thread collected, sent once. A result sent after the runner returned is simply
// dropped with the reader's end.
using OutcomeReceiver = one_shot::Receiver<Outcome>;

std::expected<OutcomeReceiver, std::string> start_reader(sys::UniqueFd fd, std::size_t cap) {
  auto [sender, receiver] = one_shot::channel<Outcome>();
  TRY(threads::spawn_thread("", [sender = std::move(sender), fd = std::move(fd), cap]() mutable {
    (void)sender.send(utility::read(std::move(fd), cap));
  }));
  return receiver;
}

// The reader's outcome into `slot`, waiting at most `wait` for it; whether it is there.
bool collect_outcome(const OutcomeReceiver& channel, std::optional<Outcome>& slot,
                     std::chrono::milliseconds wait) {
  if (!slot && channel.wait_for(wait) == one_shot::Received::value) slot = channel.take();
  return slot.has_value();
}

// Kills the child and leaves its reaping to a detached thread.
void kill_and_reap(process::Child child) {
  (void)child.end({.reap = false});
  auto reaper = threads::spawn_thread("", [child = std::move(child)]() mutable {
    (void)child.wait();
    child.close_pipes();
  });
  (void)reaper;
}

}  // namespace

std::expected<std::string, std::string> read(sys::UniqueFd stream, std::size_t cap) {
  std::string bytes;
  char buf[8192];
  std::optional<std::string> error;
  while (bytes.size() <= cap) {
    ssize_t n = ::read(stream.get(), buf, std::min(sizeof buf, cap + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = sys::errno_message();
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  stream.reset();
  if (error) return std::unexpected(*error);
  if (bytes.size() > cap) return std::unexpected(std::string("Media utility output overflow"));
  return bytes;
}

std::expected<std::string, std::string> run(process::SpawnOptions command, std::chrono::milliseconds budget) {
  command.in = process::Stdio::null;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::pipe;
  process::Child child = TRY(process::spawn(command));

  auto out_channel = start_reader(child.take_stdout(), STDOUT_CAP);
  if (!out_channel) {
    kill_and_reap(std::move(child));
    return std::unexpected(out_channel.error());
  }
  auto err_channel = start_reader(child.take_stderr(), STDERR_CAP);
  if (!err_channel) {
    kill_and_reap(std::move(child));
    return std::unexpected(err_channel.error());
  }
  std::optional<Outcome> out, err;

  const auto deadline = Clock::now() + budget;
  process::ExitStatus status;
  for (;;) {
    (void)collect_outcome(*out_channel, out, std::chrono::milliseconds(0));
    (void)collect_outcome(*err_channel, err, std::chrono::milliseconds(0));
    const bool stream_failed = (out && !*out) || (err && !*err);
    if (Clock::now() >= deadline || stream_failed) {
      kill_and_reap(std::move(child));
      return std::unexpected(std::string("Media utility exceeded its time or output budget"));
    }
    auto ended = child.try_wait();
    if (!ended) {
      kill_and_reap(std::move(child));
      return std::unexpected(ended.error());
    }
    if (*ended) {
      status = **ended;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  if (!collect_outcome(*out_channel, out, CLOSE_WAIT))
    return std::unexpected(std::string("Media output did not close"));
  if (!*out) return std::unexpected(out->error());
  if (!collect_outcome(*err_channel, err, CLOSE_WAIT))
    return std::unexpected(std::string("Media diagnostics did not close"));
  if (!*err) return std::unexpected(err->error());
  if (status.success()) return std::move(**out);
  // The helper's standard error is its failure text, whole and untrimmed. A helper that left
  // none (one killed by a signal, for one) is named by its exit status instead.
  if ((*err)->empty())
    return std::unexpected(
        fmt::format("Media utility exited {}", meeting_media_host::text::exit_wording(status)));
  return std::unexpected(::text::lossy_utf8(**err));
}

std::expected<std::string, std::string> run_background(process::SpawnOptions command,
                                                       std::chrono::milliseconds budget) {
  return utility::run(std::move(command), budget);
}

}  // namespace utility
