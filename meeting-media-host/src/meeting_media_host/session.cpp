// The session handle and its owner thread: launch, the owner loop with its two deadlines, and
// the exit handling (reader drain, classification, archive records, failure record).
#include "meeting_media_host/session.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/threads.hpp"
#include "meeting_media_host/session_state.hpp"
#include "common/try.hpp"
#include "meeting_media_host/text.hpp"

namespace meeting_media_host {
namespace {

std::mutex DEADLINES_MUTEX;
Deadlines DEADLINES;

#ifdef TOVRANE_TEST_BUILD
std::atomic<bool> refusing_pipe_threads{false};
std::atomic<bool> holding_startup_deadline{false};
bool pipe_threads_refused() {
  return refusing_pipe_threads;
}
bool startup_deadline_held() {
  return holding_startup_deadline;
}
#else
constexpr bool pipe_threads_refused() {
  return false;
}
constexpr bool startup_deadline_held() {
  return false;
}
#endif

// Starts one pipe thread; false (with the system's text) when it cannot be started.
std::expected<void, std::string> start_pipe_thread(std::move_only_function<void()> body) {
  if (pipe_threads_refused()) return std::unexpected(std::string("Resource temporarily unavailable"));
  TRY(threads::spawn_thread("", std::move(body)));
  return {};
}

// Handles the exit of a launched helper (readers drained, exit classified, archive records
// read) and marks the session exited; `killed` tells that the owner ended it. Returns the
// failure to persist, if any.
std::optional<Failure> handle_exit(Shared& shared, const process::ExitStatus& status, bool killed,
                                   const std::filesystem::path& dir) {
  const auto drain_end = Clock::now() + shared.deadlines.reader_drain;
  while (shared.readers.load() != 0 && Clock::now() < drain_end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::uint8_t running = shared.readers.load();

  std::optional<Failure> failure;
  {
    std::lock_guard lock(shared.mutex);
    State& s = shared.state;
    s.accepting_output = false;
    if (running & STDOUT_READER) s.live_failed(s.live_failure.value_or("output_drain_timeout"));
    if (running & STDERR_READER) {
      s.add_warning("stderr_drain_timeout");
      s.record_stderr_line("[supervisor] stderr_drain_timeout: later worker diagnostics may be missing\n");
    }
    // A request written after the helper died but before its exit was seen fails on the closed
    // pipe, and a helper that dies while writing a reply leaves the output ending in the
    // middle of that line; neither says why the helper ended, which its exit does (unless the
    // owner killed it, which says nothing either).
    const bool write_failed = s.failure && s.failure->kind == CONTROL_WRITE_FAILED;
    const bool cut_by_death =
        s.failure && s.failure->kind == "invalid_reply" && s.output_cut_short && !status.success() && !killed;
    if ((!s.failure || write_failed || cut_by_death) && (!status.success() || !s.stop_replied)) {
      const auto code = status.code();
      std::string kind = code == 70 ? "worker_timeout" : code == 71 ? "engine_stall" : "worker_exit";
      // The standard-error tail follows the status after a colon; a helper that said nothing
      // leaves the status alone, without a colon that promises more.
      std::string message = fmt::format("Media process exited {}", text::exit_wording(status));
      if (!s.stderr_tail.empty()) message += fmt::format(": {}", ::text::lossy_utf8(s.stderr_tail));
      s.failure = s.failure_of(kind, std::move(message));
    } else if (s.failure) {
      if (s.failure->startup) {
        StartupTrace fresh = s.startup_trace();
        s.failure->startup->stage = fresh.stage;
        s.failure->startup->stages = fresh.stages;
        s.failure->startup->warnings = fresh.warnings;
      }
      if (s.failure->kind == "startup_timeout" || s.failure->kind == "shutdown_timeout")
        s.append_stderr(*s.failure);
    }
    s.diagnostics = read_archive_records(dir);
    failure = s.failure;
  }
  shared.mark_exited();
  return failure;
}

}  // namespace

Deadlines deadlines() {
  std::lock_guard lock(DEADLINES_MUTEX);
  return DEADLINES;
}

#ifdef TOVRANE_TEST_BUILD
void testing::set_deadlines(Deadlines d) {
  std::lock_guard lock(DEADLINES_MUTEX);
  DEADLINES = d;
}

void testing::set_startup_deadline(std::chrono::milliseconds startup) {
  std::lock_guard lock(DEADLINES_MUTEX);
  DEADLINES.startup = startup;
}

void testing::refuse_pipe_threads(bool refuse) {
  refusing_pipe_threads = refuse;
}

void testing::hold_startup_deadline(bool hold) {
  holding_startup_deadline = hold;
}
#endif

// ---- PollChannel ----

void PollChannel::send() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

void PollChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_one();
}

void PollChannel::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_one();
}

PollChannel::Receive PollChannel::receive() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return pending_ || closed_ || woken_; });
  if (pending_) {
    pending_ = false;
    return Receive::signal;
  }
  if (closed_) return Receive::closed;
  woken_ = false;
  return Receive::woken;
}

// ---- OwnerWake ----

OwnerWake::OwnerWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void OwnerWake::notify() {
  if (!fd_) return;
  const std::uint64_t one = 1;
  ssize_t n;
  do n = ::write(fd_.get(), &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

void OwnerWake::drain() {
  if (!fd_) return;
  std::uint64_t count;
  ssize_t n;
  do n = ::read(fd_.get(), &count, sizeof count);
  while (n < 0 && errno == EINTR);
}

void Shared::request_stop() {
  stop = true;
  poll.wake();
  owner_wake.notify();
}

// ---- owner thread ----

namespace {

// Launches the helper and notes its pid; none (the session failed and marked exited) when it
// cannot be started.
std::optional<process::Child> launch(const process::SpawnOptions& command, Shared& shared) {
  {
    std::lock_guard lock(shared.mutex);
    shared.state.started_at = Clock::now();
  }
  auto spawned = process::spawn(command);
  if (!spawned) {
    shared.fail("spawn_failed", spawned.error());
    shared.mark_exited();
    return std::nullopt;
  }
  std::lock_guard lock(shared.mutex);
  shared.state.pid = static_cast<std::uint32_t>(spawned->pid());
  return std::move(*spawned);
}

// Hands the helper's three pipes to their threads. A pipe thread that cannot be started ends
// the run at once: its failure is recorded, the helper is killed, and the exit is handled as
// any other so that the session does not stay launched forever with nobody reading its pipes.
// Returns whether the helper was killed.
bool start_pipe_threads(process::Child& child, const std::shared_ptr<Shared>& shared) {
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  auto in = child.take_stdin();
  std::optional<std::string> thread_error;
  if (auto r =
          start_pipe_thread([fd = std::move(out), shared]() mutable { read_output(std::move(fd), shared); });
      !r) {
    thread_error = r.error();
    shared->readers.fetch_and(static_cast<std::uint8_t>(~STDOUT_READER));
  }
  if (auto r = start_pipe_thread(
          [fd = std::move(err), shared]() mutable { read_diagnostics(std::move(fd), shared); });
      !r) {
    thread_error = thread_error.value_or(r.error());
    shared->readers.fetch_and(static_cast<std::uint8_t>(~STDERR_READER));
  }
  if (auto r =
          start_pipe_thread([fd = std::move(in), shared]() mutable { write_control(std::move(fd), shared); });
      !r)
    thread_error = thread_error.value_or(r.error());
  if (!thread_error) return false;
  shared->fail("spawn_failed", *thread_error);
  return child.end({.reap = false}).has_value();
}

// The owner loop: watches the start and forced-stop deadlines until the helper ends, and
// returns how it ended. `killed` tells whether the owner killed it (set here when the forced
// stop does).
process::ExitStatus await_exit(process::Child& child, Shared& shared, bool& killed) {
  // The owner sleeps until the helper ends (its pidfd turns readable), a stop is requested (the
  // wake counter) or the next deadline is due.
  const Deadlines& d = shared.deadlines;
  // The start deadline is reported once; from then on only the exit or the forced termination
  // is waited for.
  bool startup_overdue = false;
  for (;;) {
    bool wait_failed = false;
    auto ended = child.try_wait();
    if (!ended) {
      wait_failed = true;
      shared.fail("wait_failed", ended.error());
    } else if (*ended) {
      return **ended;
    }
    std::unique_lock lock(shared.mutex);
    State& s = shared.state;
    const auto now = Clock::now();
    // A test holding the start deadline has the owner look again on a 10 ms turn instead.
    const bool startup_held = !s.started && !startup_overdue && startup_deadline_held();
    if (!s.started && !startup_overdue && !startup_held && now - s.started_at >= d.startup) {
      startup_overdue = true;
      lock.unlock();
      shared.fail("startup_timeout", "Media process startup exceeded its deadline");
      lock.lock();
    }
    bool kill_failed = false;
    if (shared.stop) {
      if (!s.stop_requested_at) s.stop_requested_at = Clock::now();
      if (Clock::now() - *s.stop_requested_at >= d.forced_stop && !killed) {
        lock.unlock();
        shared.fail("shutdown_timeout", "Media process required forced termination");
        killed = child.end({.reap = false}).has_value();
        kill_failed = !killed;
        lock.lock();
      }
    }
    // The next moment a deadline above may fall due.
    std::optional<Clock::time_point> due;
    if (!s.started && !startup_overdue && !startup_held) due = s.started_at + d.startup;
    if (s.stop_requested_at && !killed) {
      const auto forced = *s.stop_requested_at + d.forced_stop;
      due = due ? std::min(*due, forced) : forced;
    }
    lock.unlock();

    // A failed question or kill is retried, and a missing wake counter is made up for, on a
    // 10 ms turn as before.
    int timeout_ms = -1;
    if (wait_failed || kill_failed || startup_held || shared.owner_wake.fd() < 0) timeout_ms = 10;
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
      const int capped = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      timeout_ms = timeout_ms < 0 ? capped : std::min(timeout_ms, capped);
    }
    pollfd fds[2] = {{child.exit_fd(), POLLIN, 0}, {shared.owner_wake.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n > 0 && (fds[1].revents & POLLIN)) shared.owner_wake.drain();
  }
}

}  // namespace

void supervise(process::SpawnOptions command, std::filesystem::path dir, std::shared_ptr<Shared> shared) {
  auto child = launch(command, *shared);
  if (!child) return;
  const auto pid = static_cast<std::uint32_t>(child->pid());
  bool killed = start_pipe_threads(*child, shared);
  const process::ExitStatus status = await_exit(*child, *shared, killed);
  auto failure = handle_exit(*shared, status, killed, dir);
  if (failure) {
    auto writer = threads::spawn_thread(
        "", [dir, pid, failure = std::move(*failure)] { persist_failure(dir, pid, failure); });
    (void)writer;  // not joined; a writer that cannot start leaves no record
  }
}

// ---- Session ----

Session::Session(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (shared_) {
      shared_->request_stop();
      shared_->poll.close();
    }
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Session::~Session() {
  if (!shared_) return;
  shared_->request_stop();
  shared_->poll.close();
}

std::expected<Session, std::string> Session::spawn_command(process::SpawnOptions command,
                                                           const std::filesystem::path& dir) {
  if (!dir.is_absolute()) return std::unexpected(std::string("Recording directory must be absolute and new"));
  std::error_code ec;
  bool exists = std::filesystem::exists(std::filesystem::symlink_status(dir, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  if (exists) return std::unexpected(std::string("Recording directory must be absolute and new"));

  command.in = process::Stdio::pipe;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::pipe;
  auto shared = std::make_shared<Shared>();
  shared->deadlines = deadlines();
  TRY(threads::spawn_thread("meeting-media-owner", [command = std::move(command), dir, shared]() mutable {
    supervise(std::move(command), std::move(dir), std::move(shared));
  }));
  return Session(std::move(shared));
}

std::expected<Snapshot, Failure> Session::wait_started() const {
  const auto deadline = Clock::now() + shared_->deadlines.startup;
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    State& s = shared_->state;
    if (s.failure) return std::unexpected(*s.failure);
    if (s.exited) return std::unexpected(s.failure_of("early_exit", "Media process exited before recording"));
    if (s.started) return s.snapshot();
    if (Clock::now() >= deadline && startup_deadline_held()) {
      shared_->changed.wait_for(lock, std::chrono::milliseconds(10));
      continue;
    }
    if (Clock::now() >= deadline) {
      lock.unlock();
      shared_->fail("startup_timeout", "Media process did not become ready");
      lock.lock();
      return std::unexpected(*shared_->state.failure);
    }
    shared_->changed.wait_until(lock, deadline);
  }
}

std::pair<Snapshot, std::vector<Packet>> Session::poll() const {
  if (!shared_->stop) shared_->poll.send();
  return take();
}

std::pair<Snapshot, std::vector<Packet>> Session::take() const {
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  std::vector<Packet> packets(std::make_move_iterator(s.live.begin()), std::make_move_iterator(s.live.end()));
  s.live.clear();
  s.queued_bytes = 0;
  return {s.snapshot(), std::move(packets)};
}

Snapshot Session::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.snapshot();
}

void Session::request_stop() const {
  shared_->request_stop();
}

std::expected<std::pair<Snapshot, std::vector<Packet>>, Failure> Session::stop() const {
  shared_->request_stop();
  const auto deadline = Clock::now() + shared_->deadlines.forced_stop + shared_->deadlines.stop_grace;
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    if (shared_->state.exited) {
      lock.unlock();
      return take();
    }
    if (Clock::now() >= deadline)
      return std::unexpected(shared_->state.failure_of("reap_timeout", "Media process has not been reaped"));
    shared_->changed.wait_until(lock, deadline);
  }
}

}  // namespace meeting_media_host
