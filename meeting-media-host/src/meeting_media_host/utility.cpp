// One-shot helper runs: two bounded readers, a 10 ms exit poll under the budget, and a
// background reaper for a helper that had to be killed.
#include "meeting_media_host/utility.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/threads.hpp"
#include "base/text.hpp"
#include "common/try.hpp"
#include "meeting_media_host/text.hpp"

namespace utility {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<std::string, std::string>;

constexpr auto CLOSE_WAIT = std::chrono::milliseconds(500);

// The two one-message channels of a run. Shared with the reader threads, so that a result
// sent after the runner returned is simply dropped with the last reference.
struct Channels {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<Outcome> out, err;
};

std::expected<void, std::string> start_reader(std::shared_ptr<Channels> channels, sys::UniqueFd fd,
                                              std::size_t cap, bool is_stdout) {
  TRY(threads::spawn_thread("", [channels, fd = std::move(fd), cap, is_stdout]() mutable {
    auto result = utility::read(std::move(fd), cap);
    {
      std::lock_guard lock(channels->mutex);
      (is_stdout ? channels->out : channels->err) = std::move(result);
    }
    channels->arrived.notify_all();
  }));
  return {};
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
      error = std::strerror(errno);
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

  auto channels = std::make_shared<Channels>();
  if (auto r = start_reader(channels, child.take_stdout(), STDOUT_CAP, true); !r) {
    kill_and_reap(std::move(child));
    return std::unexpected(r.error());
  }
  if (auto r = start_reader(channels, child.take_stderr(), STDERR_CAP, false); !r) {
    kill_and_reap(std::move(child));
    return std::unexpected(r.error());
  }

  const auto deadline = Clock::now() + budget;
  process::ExitStatus status;
  for (;;) {
    bool stream_failed;
    {
      std::lock_guard lock(channels->mutex);
      stream_failed = (channels->out && !*channels->out) || (channels->err && !*channels->err);
    }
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

  std::unique_lock lock(channels->mutex);
  if (!channels->arrived.wait_for(lock, CLOSE_WAIT, [&] { return channels->out.has_value(); }))
    return std::unexpected(std::string("Media output did not close"));
  if (!*channels->out) return std::unexpected(channels->out->error());
  if (!channels->arrived.wait_for(lock, CLOSE_WAIT, [&] { return channels->err.has_value(); }))
    return std::unexpected(std::string("Media diagnostics did not close"));
  if (!*channels->err) return std::unexpected(channels->err->error());
  if (status.success()) return std::move(**channels->out);
  // The helper's standard error is its failure text, whole and untrimmed. A helper that left
  // none (one killed by a signal, for one) is named by its exit status instead.
  if ((*channels->err)->empty())
    return std::unexpected(
        fmt::format("Media utility exited {}", meeting_media_host::text::exit_wording(status)));
  return std::unexpected(::text::lossy_utf8(**channels->err));
}

std::expected<std::string, std::string> run_background(process::SpawnOptions command,
                                                       std::chrono::milliseconds budget) {
  return utility::run(std::move(command), budget);
}

}  // namespace utility
