// Starting child processes (`process::spawn`): their environments, handles and exit statuses.
#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/process_fork.hpp"
#include "base/errno_message.hpp"
#include "common/try.hpp"
#include "common/write_all.hpp"

extern char** environ;

namespace process {
namespace {

// RAII for the posix_spawn descriptors.
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

struct Pipe {
  sys::UniqueFd read, write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sys::errno_message(errno));
  return Pipe{sys::UniqueFd(fds[0]), sys::UniqueFd(fds[1])};
}

int add_stream(posix_spawn_file_actions_t* fa, Stdio mode, int target, int pipe_end, int fd) {
  switch (mode) {
    case Stdio::inherit:
      return 0;
    case Stdio::null:
      return posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::pipe:
      return posix_spawn_file_actions_adddup2(fa, pipe_end, target);
    case Stdio::fd:
      if (fd < 0) return EBADF;
      return posix_spawn_file_actions_adddup2(fa, fd, target);
  }
  return EINVAL;
}

// The descriptor a standard stream of the child is taken from: -1 to keep ours, else one to
// duplicate (/dev/null is opened into `opened`).
std::expected<int, std::string> stream_source(Stdio mode, int target, int pipe_end, int fd,
                                              sys::UniqueFd& opened) {
  switch (mode) {
    case Stdio::inherit:
      return -1;
    case Stdio::null:
      opened.reset(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!opened) return std::unexpected(sys::errno_message(errno));
      return opened.get();
    case Stdio::pipe:
      return pipe_end;
    case Stdio::fd:
      if (fd < 0) return std::unexpected(sys::errno_message(EBADF));
      return fd;
  }
  return std::unexpected(sys::errno_message(EINVAL));
}

// Starts the child with posix_spawn: the pid, or the system error.
std::expected<pid_t, std::string> posix_spawn_child(const SpawnOptions& o, const Pipe& pin, const Pipe& pout,
                                                    const Pipe& perr, char* const* argv, char* const* envpp);

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

// ---- Environment ----

Environment Environment::inherit() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

void Environment::set(std::string_view name, std::string_view value) {
  for (auto& [k, v] : vars_) {
    if (k == name) {
      v = std::string(value);
      return;
    }
  }
  vars_.emplace_back(std::string(name), std::string(value));
}

void Environment::unset(std::string_view name) {
  std::erase_if(vars_, [&](const auto& kv) { return kv.first == name; });
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& [k, v] : vars_)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> Environment::to_envp() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

// ---- ExitStatus ----

bool ExitStatus::exited() const {
  return WIFEXITED(raw);
}
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}
std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}
ExitStatus ExitStatus::of(const siginfo_t& info) {
  // The wait status waitpid would have given: the exit code in the second byte, or the signal
  // in the low bits with the core-dump flag.
  switch (info.si_code) {
    case CLD_EXITED:
      return ExitStatus{(info.si_status & 0xff) << 8};
    case CLD_DUMPED:
      return ExitStatus{(info.si_status & 0x7f) | 0x80};
    default:
      return ExitStatus{info.si_status & 0x7f};
  }
}

std::string ExitStatus::describe() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    const char* abbrev = sigabbrev_np(*s);
    return fmt::format("signal: {} (SIG{})", *s, abbrev ? abbrev : "UNKNOWN");
  }
  return fmt::format("wait status: {}", raw);
}

// ---- Child ----

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      exit_(std::move(o.exit_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      group_leader_(o.group_leader_),
      status_(o.status_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    exit_ = std::move(o.exit_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    group_leader_ = o.group_leader_;
    status_ = o.status_;
  }
  return *this;
}

std::expected<Child, std::string> Child::adopt(pid_t pid, bool group_leader) {
  if (pid <= 0) return std::unexpected(std::string("no child process"));
  Child child;
  // Opened while the child is unreaped, so it holds this very child.
  child.exit_ = exit_descriptor(pid);
  if (!child.exit_) return std::unexpected(sys::errno_message(errno));
  child.pid_ = pid;
  child.group_leader_ = group_leader;
  return child;
}

void Child::close_stdin() {
  in_.reset();
}

void Child::close_pipes() {
  in_.reset();
  out_.reset();
  err_.reset();
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  auto reaped = TRY(reap(false));
  if (reaped) status_ = *reaped;
  return reaped;
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  auto reaped = TRY(reap(true));
  if (!reaped) return std::unexpected(std::string("the process has not ended"));
  status_ = *reaped;
  return *status_;
}

std::expected<std::optional<ExitStatus>, std::string> Child::reap(bool block) {
  // Through the pidfd where there is one: it names this very child, so a pid that was reaped by
  // someone else and given to a later child never hands over that child's status.
  if (exit_) {
    for (;;) {
      siginfo_t info{};
      info.si_pid = 0;
      if (::waitid(P_PIDFD, static_cast<id_t>(exit_.get()), &info, WEXITED | (block ? 0 : WNOHANG)) == 0) {
        if (info.si_pid == 0) return std::optional<ExitStatus>{};
        return std::optional<ExitStatus>(ExitStatus::of(info));
      }
      if (errno == EINTR) continue;
      return std::unexpected(sys::errno_message(errno));
    }
  }
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (r == pid_) return std::optional<ExitStatus>(ExitStatus{raw});
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno == EINTR) continue;
    return std::unexpected(sys::errno_message(errno));
  }
}

std::expected<void, std::string> Child::kill(int sig) {
  if (!unreaped()) return std::unexpected(std::string("the process has already ended"));
  if (::kill(pid_, sig) != 0) return std::unexpected(sys::errno_message(errno));
  return {};
}

bool Child::unreaped() const {
  if (status_ || pid_ <= 0) return false;
  // Asked without reaping: a child that runs or waits as a zombie answers, a reaped one (by
  // whoever reaped it) is no longer a child of ours.
  siginfo_t info{};
  const idtype_t type = exit_ ? P_PIDFD : P_PID;
  const id_t id = exit_ ? static_cast<id_t>(exit_.get()) : static_cast<id_t>(pid_);
  for (;;) {
    if (::waitid(type, id, &info, WEXITED | WNOHANG | WNOWAIT) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::expected<void, std::string> Child::kill_group(int sig) {
  if (!group_leader_ || pid_ <= 0) return std::unexpected(std::string("the process leads no group"));
  // The group's id is its leader's pid: once the leader is reaped, and the rest of the group has
  // gone too, the id may be another process's group. What of the group outlives its leader is
  // left to the group's own keeper (a sentinel that is a member holds the id).
  if (!unreaped()) return std::unexpected(std::string("the group's leader has been reaped"));
  if (::kill(-pid_, sig) != 0) return std::unexpected(sys::errno_message(errno));
  return {};
}

std::expected<void, std::string> Child::write_stdin(std::string_view data) {
  if (!in_) return std::unexpected(std::string("standard input is not a pipe"));
  if (auto written = sys::write_all(in_.get(), data); !written)
    return std::unexpected(sys::errno_message(written.error()));
  return {};
}

// ---- spawn ----

std::expected<Child, std::string> spawn(const SpawnOptions& o) {
  ignore_sigpipe();
  Pipe pin, pout, perr;
  if (o.in == Stdio::pipe) pin = TRY(make_pipe());
  if (o.out == Stdio::pipe) pout = TRY(make_pipe());
  if (o.err == Stdio::pipe) perr = TRY(make_pipe());

  std::vector<std::string> argv_store;
  argv_store.reserve(o.args.size() + 1);
  argv_store.push_back(o.program);
  for (const auto& a : o.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** envpp = environ;
  if (o.env) {
    env_store = o.env->to_envp();
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    envpp = envp.data();
  }

  pid_t pid = -1;
  if (o.die_with_parent) {
    sys::UniqueFd null_in, null_out, null_err;
    const std::string path = TRY(detail::resolve_program(o.program));
    detail::ForkPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envpp;
    plan.stdio[0] = TRY(stream_source(o.in, 0, pin.read.get(), o.in_fd, null_in));
    plan.stdio[1] = TRY(stream_source(o.out, 1, pout.write.get(), o.out_fd, null_out));
    plan.stdio[2] = TRY(stream_source(o.err, 2, perr.write.get(), o.err_fd, null_err));
    plan.cwd = o.cwd ? o.cwd->c_str() : nullptr;
    plan.new_process_group = o.new_process_group;
    plan.new_session = o.new_session;
    plan.death_signal = o.parent_death_signal;
    pid = TRY(detail::fork_exec_dying_with_us(plan));
  } else {
    pid = TRY(posix_spawn_child(o, pin, pout, perr, argv.data(), envpp));
  }

  const bool leader = o.new_process_group || o.new_session;
  auto adopted = Child::adopt(pid, leader);
  if (!adopted) {
    // A child that cannot be watched is not left running.
    Child unwatched;
    unwatched.pid_ = pid;
    unwatched.group_leader_ = leader;
    (void)unwatched.end({});
    return std::unexpected(fmt::format("cannot watch the child: {}", adopted.error()));
  }
  Child child = std::move(*adopted);
  child.in_ = std::move(pin.write);
  child.out_ = std::move(pout.read);
  child.err_ = std::move(perr.read);
  return child;
}

namespace {

std::expected<pid_t, std::string> posix_spawn_child(const SpawnOptions& o, const Pipe& pin, const Pipe& pout,
                                                    const Pipe& perr, char* const* argv, char* const* envpp) {
  SpawnActions sa;
  int rc = 0;
  if ((rc = add_stream(&sa.fa, o.in, 0, pin.read.get(), o.in_fd)) != 0 ||
      (rc = add_stream(&sa.fa, o.out, 1, pout.write.get(), o.out_fd)) != 0 ||
      (rc = add_stream(&sa.fa, o.err, 2, perr.write.get(), o.err_fd)) != 0)
    return std::unexpected(sys::errno_message(rc));
  // Nothing of ours but the three standard streams reaches the child, even descriptors
  // that a library opened without close-on-exec.
  if ((rc = posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3)) != 0)
    return std::unexpected(sys::errno_message(rc));
  if (o.cwd && (rc = posix_spawn_file_actions_addchdir_np(&sa.fa, o.cwd->c_str())) != 0)
    return std::unexpected(sys::errno_message(rc));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigfillset(&defaults);  // signals we ignore (SIGPIPE) must not stay ignored in the child
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  if (o.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  pid_t pid = -1;
  bool search = o.program.find('/') == std::string::npos;
  rc = search ? ::posix_spawnp(&pid, o.program.c_str(), &sa.fa, &sa.attr, argv, envpp)
              : ::posix_spawn(&pid, o.program.c_str(), &sa.fa, &sa.attr, argv, envpp);
  if (rc != 0) return std::unexpected(sys::errno_message(rc));
  return pid;
}

}  // namespace

bool pid_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

sys::UniqueFd exit_descriptor(pid_t pid) {
  return sys::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace process
