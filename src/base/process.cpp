/*
 * Starts programs with posix_spawn, exchanges data with them through pipes, signals them and
 * collects their wait status. spawn turns the options into file actions, attributes, argv and
 * envp, and hands back a Child that owns the parent's pipe ends. run builds on that with a poll
 * loop bounded by a deadline, then reaps the child or kills its group. The cached status_ lets the
 * wait methods be called again after the reap and stops kill from using a finished pid. Destroying
 * a Child closes its pipes but neither ends nor reaps the process, so callers must wait for it.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace process {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The descriptor is reset to -1, so a second call does nothing instead of closing a number the
// kernel may have given to something else.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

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

// Closes whichever ends it still holds on every way out of spawn. An end that is handed on must be
// replaced by -1 first.
struct Pipe {
    int read = -1, write = -1;
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
};

std::expected<void, std::string> make_pipe(Pipe& p) {
    int fds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile. The dup2 copies on 0,
    // 1 and 2 do not carry the flag, so the intended child keeps its streams.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    p.read = fds[0];
    p.write = fds[1];
    return {};
}

// Returns 0 or an error number, as the posix_spawn functions do, and leaves errno out of it. The
// actions are only recorded here; they run in the child, in the order they were added.
int add_stream(posix_spawn_file_actions_t* fa, Stdio mode, int target, int pipe_end, int fd) {
    switch (mode) {
        case Stdio::inherit:
            return 0;
        case Stdio::null:
            return posix_spawn_file_actions_addopen(fa, target, "/dev/null",
                                                    target == 0 ? O_RDONLY : O_WRONLY, 0);
        case Stdio::pipe:
            return posix_spawn_file_actions_adddup2(fa, pipe_end, target);
        case Stdio::fd:
            // spawn passes -1 for standard input, so Stdio::fd is accepted for output and error
            // only.
            if (fd < 0) return EBADF;
            return posix_spawn_file_actions_adddup2(fa, fd, target);
    }
    return EINVAL;
}

}  // namespace

// The setting holds for the whole process. With it, writing to a pipe whose reader has gone fails
// with EPIPE instead of ending the program.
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
        // The split is at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
        // Entries without '=' or with an empty name are dropped.
        if (eq == std::string_view::npos || eq == 0) continue;
        env.set(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

// Replaces the value in place when the name is known, which keeps names unique and in the order
// they were first set.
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

bool ExitStatus::exited() const { return WIFEXITED(raw); }
std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return std::nullopt;
}
std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw)) return WTERMSIG(raw);
    return std::nullopt;
}
std::string ExitStatus::describe() const {
    if (auto c = code()) return fmt::format("exit status: {}", *c);
    if (auto s = signal()) {
        // sigabbrev_np gives the name without its prefix, or null for an unknown number: signal 9
        // reads "signal: 9 (SIGKILL)".
        const char* abbrev = sigabbrev_np(*s);
        return fmt::format("signal: {} (SIG{})", *s, abbrev ? abbrev : "UNKNOWN");
    }
    return fmt::format("wait status: {}", raw);
}

// ---- Child ----

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      group_leader_(o.group_leader_),
      status_(o.status_) {}

// The pipes held so far are closed before the new ones are taken over. A process this object
// referred to earlier is neither signalled nor reaped. The source is left with pid -1 and no
// descriptors, so its destructor closes nothing.
Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        close_pipes();
        pid_ = std::exchange(o.pid_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        group_leader_ = o.group_leader_;
        status_ = o.status_;
    }
    return *this;
}

Child::~Child() { close_pipes(); }

void Child::close_stdin() { close_fd(in_); }

void Child::close_pipes() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

// Has three outcomes: an error, an empty optional while the child still runs, or its status.
std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::unexpected(std::string("no child process"));
    int raw = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            // waitpid hands out a status once, and the pid may then be reused, so the result is
            // kept for later calls.
            status_ = ExitStatus{raw};
            return status_;
        }
        if (r == 0) return std::optional<ExitStatus>{};
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
    }
}

// Blocks without reading the pipes. A child stuck writing to a full output pipe would never end,
// so its output has to be drained or the pipes closed first.
std::expected<ExitStatus, std::string> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return std::unexpected(std::string("no child process"));
    int raw = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &raw, 0);
        if (r == pid_) {
            status_ = ExitStatus{raw};
            return *status_;
        }
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
    }
}

// Polls with try_wait, since waitpid takes no timeout. The status is checked before the deadline,
// so a zero timeout still makes one check and a child ending during the last sleep is noticed.
std::expected<std::optional<ExitStatus>, std::string> Child::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto st = try_wait();
        if (!st || *st) return st;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::optional<ExitStatus>{};
        // Pauses go 1, 2, 4, 8, 16 and then 20 ms, each cut to the time left. With a 10 ms
        // timeout, the fourth sleep lasts about 3 ms instead of 8.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

std::expected<void, std::string> Child::kill(int sig) {
    // Once the child is reaped its pid may belong to another process, so nothing is sent.
    if (status_ || pid_ <= 0) return std::unexpected(std::string("the process has already ended"));
    if (::kill(pid_, sig) != 0) return std::unexpected(errno_text(errno));
    return {};
}

std::expected<void, std::string> Child::kill_group(int sig) {
    // A moved-from Child has pid -1, and negating that would address process 1 instead of a group.
    if (!group_leader_ || pid_ <= 0) return std::unexpected(std::string("the process leads no group"));
    // The group can outlive its leader, so it is signalled even after the leader was reaped.
    if (::kill(-pid_, sig) != 0) return std::unexpected(errno_text(errno));
    return {};
}

// Repeats until all the data is written, as a pipe may take only part of it. The call can block
// while the pipe is full, and the child sees end of input only after close_stdin.
std::expected<void, std::string> Child::write_stdin(std::string_view data) {
    if (in_ < 0) return std::unexpected(std::string("standard input is not a pipe"));
    while (!data.empty()) {
        ssize_t n = ::write(in_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// ---- spawn ----

std::expected<Child, std::string> spawn(const SpawnOptions& o) {
    ignore_sigpipe();
    Pipe pin, pout, perr;
    if (o.in == Stdio::pipe)
        if (auto r = make_pipe(pin); !r) return std::unexpected(r.error());
    if (o.out == Stdio::pipe)
        if (auto r = make_pipe(pout); !r) return std::unexpected(r.error());
    if (o.err == Stdio::pipe)
        if (auto r = make_pipe(perr); !r) return std::unexpected(r.error());

    SpawnActions sa;
    int rc = 0;
    // The streams must be put in place before the closefrom action below, which closes the pipe
    // ends they are copied from.
    if ((rc = add_stream(&sa.fa, o.in, 0, pin.read, -1)) != 0 ||
        (rc = add_stream(&sa.fa, o.out, 1, pout.write, o.out_fd)) != 0 ||
        (rc = add_stream(&sa.fa, o.err, 2, perr.write, o.err_fd)) != 0)
        return std::unexpected(errno_text(rc));
    // Nothing of ours but the three standard streams reaches the child, even descriptors
    // that a library opened without close-on-exec.
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3)) != 0) return std::unexpected(errno_text(rc));
    // The folder change happens before the exec, so a relative program path containing a slash is
    // looked up from cwd.
    if (o.cwd && (rc = posix_spawn_file_actions_addchdir_np(&sa.fa, o.cwd->c_str())) != 0)
        return std::unexpected(errno_text(rc));

    // The empty mask keeps signals blocked in the calling thread from staying blocked in the new
    // program.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t mask, defaults;
    sigemptyset(&mask);
    sigfillset(&defaults);  // signals we ignore (SIGPIPE) must not stay ignored in the child
    posix_spawnattr_setsigmask(&sa.attr, &mask);
    posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    if (o.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group numbered like the child's pid, which is what lets kill_group
        // address it as -pid_.
        posix_spawnattr_setpgroup(&sa.attr, 0);
    }
    posix_spawnattr_setflags(&sa.attr, flags);

    std::vector<std::string> argv_store;
    argv_store.reserve(o.args.size() + 1);
    argv_store.push_back(o.program);
    for (const auto& a : o.args) argv_store.push_back(a);
    std::vector<char*> argv;
    // Pointers are taken only once every string is in place, because a growing vector would move
    // them. argv_store and env_store must outlive the spawn call.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    std::vector<char*> envp;
    char** envpp = environ;
    // A given environment replaces ours entirely, even when it is empty; without one the child
    // gets a copy of the current environ.
    if (o.env) {
        env_store = o.env->to_envp();
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        envpp = envp.data();
    }

    pid_t pid = -1;
    // A bare name such as "ls" is searched for in PATH, while "./ls" is used as a path.
    bool search = o.program.find('/') == std::string::npos;
    rc = search ? ::posix_spawnp(&pid, o.program.c_str(), &sa.fa, &sa.attr, argv.data(), envpp)
                : ::posix_spawn(&pid, o.program.c_str(), &sa.fa, &sa.attr, argv.data(), envpp);
    if (rc != 0) return std::unexpected(errno_text(rc));

    Child child;
    child.pid_ = pid;
    child.group_leader_ = o.new_process_group;
    // Only the parent's ends move into the Child. The child's ends stay in the Pipe objects and
    // close on return; if we kept a write end open, our reads would never reach end of file.
    child.in_ = std::exchange(pin.write, -1);
    child.out_ = std::exchange(pout.read, -1);
    child.err_ = std::exchange(perr.read, -1);
    return child;
}

// ---- run ----

std::expected<RunResult, std::string> run(SpawnOptions o, std::chrono::milliseconds timeout,
                                          std::string_view input) {
    // These settings override the caller's. Empty input becomes /dev/null, so a program that reads
    // it gets end of file at once.
    o.in = input.empty() ? Stdio::null : Stdio::pipe;
    o.out = Stdio::pipe;
    o.err = Stdio::pipe;
    o.new_process_group = true;
    auto spawned = spawn(o);
    if (!spawned) return std::unexpected(spawned.error());
    Child child = std::move(*spawned);

    // drain reads until nothing is left, which on a blocking pipe would hang past the deadline.
    // The child's ends are separate open descriptions and stay blocking.
    int out_fd = child.stdout_fd(), err_fd = child.stderr_fd();
    ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(err_fd, F_SETFL, ::fcntl(err_fd, F_GETFL) | O_NONBLOCK);
    // A blocking write of a large input could deadlock with a child that is itself waiting for us
    // to read its output.
    if (child.stdin_fd() >= 0)
        ::fcntl(child.stdin_fd(), F_SETFL, ::fcntl(child.stdin_fd(), F_GETFL) | O_NONBLOCK);

    RunResult result;
    bool out_open = true, err_open = true;
    size_t written = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;

    auto drain = [](int fd, std::string& into, bool& open) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                into.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // End of file or a real error closes the stream for the loop; EAGAIN only means empty
            // for now.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
            return;
        }
    };

    bool ended = false;
    while (out_open || err_open || child.stdin_fd() >= 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        pollfd fds[3];
        nfds_t n = 0;
        // Only open streams are put into fds, so positions shift: with output closed, error is at
        // 0 and input at 1. An index of -1 marks a stream left out of this round.
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out_open) { idx_out = static_cast<int>(n); fds[n++] = {out_fd, POLLIN, 0}; }
        if (err_open) { idx_err = static_cast<int>(n); fds[n++] = {err_fd, POLLIN, 0}; }
        if (child.stdin_fd() >= 0) { idx_in = static_cast<int>(n); fds[n++] = {child.stdin_fd(), POLLOUT, 0}; }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The 50 ms cap makes the loop reach try_wait regularly even when the pipes stay silent.
        // Less than a millisecond left rounds down to 0, which the minimum of 1 below keeps from
        // becoming a busy loop.
        int wait_ms = static_cast<int>(std::min<long long>(left, 50));
        int pr = ::poll(fds, n, std::max(wait_ms, 1));
        if (pr < 0 && errno != EINTR) break;
        if (pr > 0) {
            if (idx_out >= 0 && fds[idx_out].revents) drain(out_fd, result.out, out_open);
            if (idx_err >= 0 && fds[idx_err].revents) drain(err_fd, result.err, err_open);
            if (idx_in >= 0 && fds[idx_in].revents) {
                if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
                    child.close_stdin();
                } else {
                    // A pipe may take only part of the input. If 65536 of 100000 bytes go in,
                    // written moves on and the next round offers the remaining 34464.
                    ssize_t w = ::write(child.stdin_fd(), input.data() + written, input.size() - written);
                    if (w > 0) written += static_cast<size_t>(w);
                    else if (w < 0 && errno != EAGAIN && errno != EINTR) child.close_stdin();
                    if (written >= input.size()) child.close_stdin();
                }
            }
        }
        // A child that ended while something it started keeps our pipes open: take what is
        // already there and stop reading.
        if (auto st = child.try_wait(); st && *st) {
            // The exit was seen first, so everything the child itself wrote is already in the
            // pipes.
            if (out_open) drain(out_fd, result.out, out_open);
            if (err_open) drain(err_fd, result.err, err_open);
            ended = true;
            break;
        }
    }
    // Closing before the wait lets a child that is still running see end of input, or fail its
    // writes, instead of blocking on a pipe nobody serves.
    child.close_pipes();

    auto now = std::chrono::steady_clock::now();
    auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                               : std::chrono::milliseconds(0);
    // A child may close its streams and carry on, so it gets what remains of the deadline. After
    // ended, try_wait just returns the cached status.
    auto st = ended ? child.try_wait() : child.wait_for(left);
    if (!st) return std::unexpected(st.error());
    // A timeout is reported as a result, not an error, and keeps the output read so far. SIGKILL
    // to the group also reaches processes the child started in it, and it cannot be caught, so the
    // blocking wait below can follow.
    if (!*st) {
        result.timed_out = true;
        (void)child.kill_group(SIGKILL);
        (void)child.kill(SIGKILL);
        auto final_status = child.wait();
        if (!final_status) return std::unexpected(final_status.error());
        result.status = *final_status;
        return result;
    }
    result.status = **st;
    return result;
}

// Signal 0 tests for existence without sending anything, and EPERM means the process exists but
// may not be signalled by us. A process that ended but was not yet reaped still counts as alive.
// Zero and negative values would address groups, so they are refused.
bool pid_alive(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) == 0) return true;
    return errno == EPERM;
}

}  // namespace process
