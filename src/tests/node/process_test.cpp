// The spawn helper: captured runs with input, an explicit environment, bounded runs that end
// the whole process group, cached exit statuses and their descriptions; children that die with
// this program are set up like any other, outlive the thread that asked for them and end with
// the program even when it is killed. The one way a child ends: asked with SIGTERM and killed if
// it ignores it, or killed at once, always with its whole group, and a child that is no longer
// found gets nothing more. The group's sentinel ends the whole group once its lifeline closes,
// and outlasts a SIGTERM to the group.
// A group whose leader was reaped is never signalled, so a stranger that took its id is left alone.
// The process tree of a group takes what left the group, also by the mark the group's processes
// inherit, and nothing that is not the group's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/process.hpp"
#include "node/group_guard.hpp"
#include "node/process_slot.hpp"
#include "node/process_tree.hpp"
#include "node/supervisor/stop.hpp"
#include "common/unique_fd.hpp"
#include "support.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "tests/unit/capture.hpp"

namespace {
using namespace std::chrono_literals;
using test_support::group_members;
using test_support::wait_until;

process::SpawnOptions sh(const std::string& script) {
  process::SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  return o;
}

// Gone, or a zombie waiting for a reaper that is not us.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

// Run as this test program with TOVRANE_DYING_CHILD_PARENT set, it plays a program that starts
// a child dying with it from a thread that ends at once, prints the child's pid and waits to be
// killed.
[[maybe_unused]] const bool DYING_CHILD_PARENT = [] {
  if (std::getenv("TOVRANE_DYING_CHILD_PARENT") == nullptr) return false;
  pid_t pid = -1;
  std::thread([&pid] {
    process::SpawnOptions o;
    o.program = "sleep";
    o.args = {"1000"};
    o.die_with_parent = true;
    o.new_process_group = true;
    if (auto child = process::spawn(o)) pid = child->pid();
  }).join();
  std::printf("%d\n", pid);
  std::fflush(stdout);
  for (;;) ::pause();
}();

// Run as this test program with TOVRANE_REUSED_GROUP_ID set, as pid 1 of pid, mount and network
// namespaces of its own (where it may choose the next pid, and its port clean-up meets only its
// own processes), it plays a group leader that was reaped, by its owner or by another, and whose
// pid, its group's id, a stranger then took as its own group's: each way a child and its group
// are ended is tried on the reaped leader, and so is the server's stop with the reaped leader as
// the server; one line per case says whether the stranger was left alone.
[[maybe_unused]] const bool REUSED_GROUP_ID = [] {
  if (std::getenv("TOVRANE_REUSED_GROUP_ID") == nullptr) return false;
  process::SpawnOptions o;
  o.program = "sleep";
  o.args = {"1000"};
  o.new_process_group = true;
  enum class Way { owner_reaped, other_reaped, server_stop };
  for (Way way : {Way::owner_reaped, Way::other_reaped, Way::server_stop}) {
    auto leader = process::spawn(o);
    if (!leader) std::exit(1);
    const pid_t id = leader->pid();
    (void)leader->kill(SIGKILL);
    if (way == Way::other_reaped) {
      int raw = 0;
      (void)::waitpid(id, &raw, 0);
    } else {
      (void)leader->wait();
    }
    std::ofstream("/proc/sys/kernel/ns_last_pid") << id - 1;
    // It answers a line only when nothing fatal was sent to it before: a signal sent before the
    // line is handled before it may run on.
    auto answering = sh("read line && echo alive");
    answering.new_process_group = true;
    answering.in = process::Stdio::pipe;
    answering.out = process::Stdio::pipe;
    auto stranger = process::spawn(answering);
    if (!stranger || stranger->pid() != id) {
      std::printf("the pid was not reused\n");
      std::exit(0);
    }
    const char* name = "reaped by its owner";
    if (way == Way::server_stop) {
      name = "the server's stop";
      node::store_node_process(
          {std::move(*leader), {}, fmt::format("{}=reused", node::SERVER_TREE_MARK_NAME)});
      node::cleanup_nodejs_process();
    } else {
      const bool by_owner = way == Way::owner_reaped;
      if (!by_owner) name = "reaped by another";
      (void)leader->kill_group(SIGKILL);
      (void)leader->kill(SIGKILL);
      (void)leader->end({.term_grace = 0ms, .reap = by_owner});
      (void)leader->end({.reap = by_owner});
    }
    (void)stranger->write_stdin("go\n");
    std::string answer;
    char c = 0;
    while (::read(stranger->stdout_fd(), &c, 1) == 1) answer += c;
    (void)stranger->wait();
    std::fprintf(stderr, "%s: %s\n", name, answer == "alive\n" ? "left alone" : "signalled");
  }
  std::exit(0);
}();

TEST(Process, RunFeedsInputAndCapturesBothStreams) {
  auto r = process::run(sh("cat; echo oops >&2; exit 3"), 10s, "line one\nline two");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "line one\nline two");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->status.code(), 3);
  EXPECT_EQ(r->status.describe(), "exit status: 3");
  EXPECT_FALSE(r->timed_out);

  auto missing = process::run({.program = "/nonexistent/program"}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(Process, TheEnvironmentIsExactlyTheOneGiven) {
  process::Environment env;
  env.set("ONLY", "this");
  env.set("ONLY", "that");  // replaced in place
  env.set("PATH", "/usr/bin:/bin");
  auto o = sh("env | sort");
  o.env = env;
  auto r = process::run(o, 10s);
  ASSERT_TRUE(r);
  // sh itself adds PWD; nothing of ours leaks in.
  EXPECT_EQ(r->out.find("HOME="), std::string::npos);
  EXPECT_NE(r->out.find("ONLY=that\n"), std::string::npos);
  EXPECT_EQ(r->out.find("ONLY=this"), std::string::npos);
}

TEST(Process, ABoundedRunEndsItsWholeGroup) {
  auto r = process::run(sh("sleep 100 & echo $!; wait"), 300ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal(), SIGKILL);
  EXPECT_EQ(r->status.describe(), "signal: 9 (SIGKILL)");
  pid_t grandchild = std::stoi(r->out);
  EXPECT_TRUE(wait_until([&] { return ended(grandchild); }));
}

TEST(Process, ExitStatusIsCachedAfterReaping) {
  auto child = process::spawn(sh("exit 7"));
  ASSERT_TRUE(child);
  auto first = child->wait();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code(), 7);
  auto again = child->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->code(), 7);
  EXPECT_FALSE(child->kill(SIGTERM));  // never signals a reaped pid
}

// Both ways of starting a child give it the same start: exactly the environment given, the
// working folder, the standard streams asked for, nothing else of ours, a group of its own, no
// blocked or ignored signal.
TEST(Process, AChildDyingWithUsStartsLikeAnyOther) {
  test_support::TempDir dir;
  const auto err_path = dir.path() / "err.txt";
  std::vector<std::string> outputs;
  for (bool dying : {false, true}) {
    SCOPED_TRACE(dying ? "dying with us" : "posix_spawn");
    sys::UniqueFd err_fd(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    sys::UniqueFd leaked(::open("/dev/null", O_RDONLY));  // no close-on-exec
    process::Environment env;
    env.set("ONLY", "this");
    env.set("PATH", "/usr/bin:/bin");
    // The descriptors are counted in `ls`, which inherits the shell's and nothing else: the
    // shell's own table changes while it runs a substitution's pipe. The last command replaces
    // the shell, so its signal mask is the one the child started with.
    auto o =
        sh("read line; echo \"in=$line\"; echo \"env=$(env | grep -c .)\"; echo \"cwd=$(pwd)\";"
           "echo \"fds=$(ls /proc/self/fd | wc -l)\";"
           "echo \"group=$(($(cut -d' ' -f5 /proc/$$/stat) == $$))\"; echo to-err >&2;"
           "exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
    o.env = env;
    o.cwd = dir.path().string();
    o.in = process::Stdio::pipe;
    o.out = process::Stdio::pipe;
    o.err = process::Stdio::fd;
    o.err_fd = err_fd.get();
    o.new_process_group = true;
    o.die_with_parent = dying;
    auto child = process::spawn(o);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->write_stdin("hello\n"));
    child->close_stdin();
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
    EXPECT_EQ(out.rfind("in=hello\nenv=3\ncwd=" + dir.path().string() + "\nfds=", 0), 0u) << out;
    EXPECT_NE(out.find("\ngroup=1\nSigBlk:\t0000000000000000\nSigIgn:\t"), std::string::npos) << out;
    // Nothing ignored but the two signals the C library keeps for itself (posix_spawn leaves
    // them ignored).
    const auto ignored = std::stoull(out.substr(out.rfind('\t') + 1), nullptr, 16);
    EXPECT_EQ(ignored & ~0x180000000ull, 0u) << out;
    EXPECT_EQ(nodetest::read_file(err_path), "to-err\n");
    outputs.push_back(out.substr(0, out.find("\nSigIgn:")));
  }
  EXPECT_EQ(outputs.front(), outputs.back()) << "the same descriptors too";
  process::SpawnOptions missing;
  missing.program = "no-such-program-anywhere";
  missing.die_with_parent = true;
  auto failed = process::spawn(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
  // Found, but the exec itself fails: its error comes back, and the child is reaped.
  test_support::TempDir scripts;
  const auto not_executable = scripts.path() / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  missing.program = not_executable.string();
  failed = process::spawn(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Permission denied");
}

// A child dying with us outlives the thread that started it, and ends when the program that
// started it is killed.
TEST(Process, AChildDyingWithUsEndsWithTheProgramEvenOnSigkill) {
  auto o = process::SpawnOptions{};
  o.program = std::filesystem::read_symlink("/proc/self/exe").string();
  auto env = process::Environment::inherit();
  env.set("TOVRANE_DYING_CHILD_PARENT", "1");
  o.env = env;
  o.out = process::Stdio::pipe;
  auto parent = process::spawn(o);
  ASSERT_TRUE(parent) << parent.error();
  std::string line;
  char c;
  while (::read(parent->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t child = std::stoi(line);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(ended(child)) << "the child outlives the thread that started it";

  ASSERT_TRUE(parent->kill(SIGKILL));
  ASSERT_TRUE(parent->wait());
  EXPECT_TRUE(wait_until([&] { return ended(child); }));
}

// A shell that leads its own group with a grandchild in it; its first output line is the
// grandchild's pid. `deaf` makes both ignore SIGTERM, `deaf_grandchild` only the grandchild.
struct GroupWithGrandchild {
  process::Child child;
  pid_t grandchild = 0;

  explicit GroupWithGrandchild(bool deaf, bool deaf_grandchild = false) {
    auto o = sh(std::string(deaf ? "trap '' TERM; " : "") +
                (deaf_grandchild ? "(trap '' TERM; exec sleep 1000)" : "sleep 1000") + " & echo $!; wait");
    o.out = process::Stdio::pipe;
    o.new_process_group = true;
    child = std::move(*process::spawn(o));
    std::string line;
    char c;
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    grandchild = std::stoi(line);
  }
};

// The one way a child is ended: a child that ends at the SIGTERM is reaped without the rest of
// the grace (an hour here: waiting it out would hold the test until its time limit), one that
// ignores it is killed once the grace has passed, and either way the SIGKILL reaches the rest of
// its group; each signal is handed on to what ends with the child first.
TEST(ChildEnd, AsksThenKillsTheChildAndItsGroup) {
  struct Case {
    const char* name;
    bool deaf;
    std::optional<std::chrono::milliseconds> grace;
    int ended_by;
    std::vector<int> signals;
  };
  for (const auto& c :
       {Case{"ends at the SIGTERM", false, std::chrono::hours(1), SIGTERM, {SIGTERM, SIGKILL}},
        Case{"ignores the SIGTERM", true, 200ms, SIGKILL, {SIGTERM, SIGKILL}},
        Case{"killed at once", false, std::nullopt, SIGKILL, {SIGKILL}}}) {
    SCOPED_TRACE(c.name);
    GroupWithGrandchild group(c.deaf, true);
    std::vector<int> along;
    auto status =
        group.child.end({.term_grace = c.grace, .along = [&](int signal) { along.push_back(signal); }});
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(*status) << "reaped";
    EXPECT_EQ((*status)->signal(), c.ended_by);
    EXPECT_EQ(along, c.signals);
    EXPECT_TRUE(wait_until([&] { return ended(group.grandchild); })) << "the rest of the group";
  }
}

// Ending a child that others reach too: it is reached afresh for each signal and nothing more is
// sent once it is gone; without reaping, its end is left to whoever reaps it.
TEST(ChildEnd, AChildThatIsGoneGetsNothingMore) {
  GroupWithGrandchild group(true);
  int reached = 0;
  std::vector<int> along;
  auto status = process::end(
      [&](const std::function<void(process::Child&)>& with) {
        if (++reached > 1) return false;
        with(group.child);
        return true;
      },
      {.term_grace = 0ms, .reap = false, .along = [&](int signal) { along.push_back(signal); }});
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
  EXPECT_EQ(reached, 2);
  EXPECT_EQ(along, std::vector<int>{SIGTERM});
  auto polled = group.child.try_wait();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(*polled) << "the SIGTERM that the shell ignores was all it got";
  status = group.child.end({.reap = false});
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status) << "not reaped here";
  ASSERT_TRUE(group.child.wait());
  EXPECT_EQ(group.child.wait()->signal(), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return ended(group.grandchild); }));
}

// A group is signalled only while its leader is held unreaped: once the leader was reaped (by its
// owner or by another), its pid, the group's id, may be a stranger's group, and nothing is sent
// there, neither by the ways a child is ended, nor to the pid itself, nor by the server's stop.
TEST(ChildEnd, AGroupWhoseLeaderWasReapedIsLeftAlone) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  process::SpawnOptions o;
  o.program = "unshare";
  o.args = {"--pid", "--fork", "--kill-child", "--mount-proc", "--net", self.string()};
  o.env = process::Environment::inherit();
  o.env->set("TOVRANE_REUSED_GROUP_ID", "1");
  auto run = process::run(o, 60s);
  ASSERT_TRUE(run) << run.error();
  ASSERT_FALSE(run->timed_out);
  if (run->status.code() != 0 && run->err.find("unshare failed") != std::string::npos)
    GTEST_SKIP() << "no pid namespace here: " << run->err;
  ASSERT_EQ(run->status.code(), 0) << run->status.describe() << " " << run->err;
  if (run->out.find("the pid was not reused\n") != std::string::npos)
    GTEST_SKIP() << "the next pid could not be chosen here";
  // The cases' lines on standard error, beside what the stop writes there.
  for (const char* line : {"reaped by its owner: left alone\n", "reaped by another: left alone\n",
                           "the server's stop: left alone\n"})
    EXPECT_NE(run->err.find(line), std::string::npos) << line << run->err;
  EXPECT_EQ(run->err.find("signalled"), std::string::npos) << run->err;
}

// The group's sentinel: while this program holds the lifeline, a SIGTERM to the group (a
// graceful stop, a terminal) leaves it in place; when the lifeline closes, as the kernel closes
// it when this program ends however it ends, the whole group ends, what the leader started
// included.
TEST(GroupGuard, TheWholeGroupEndsWhenTheLifelineCloses) {
  for (bool term_first : {false, true}) {
    SCOPED_TRACE(term_first ? "after a SIGTERM to the group" : "at once");
    GroupWithGrandchild group(!term_first);
    const pid_t pgid = group.child.pid();
    auto lifeline = node::guard_process_group(pgid);
    ASSERT_TRUE(lifeline) << lifeline.error();
    EXPECT_EQ(group_members(pgid).size(), 3u) << "the shell, its sleep and the sentinel";
    if (term_first) {
      ASSERT_EQ(::kill(-pgid, SIGTERM), 0);
      ASSERT_TRUE(group.child.wait());
      ASSERT_TRUE(wait_until([&] { return ended(group.grandchild); }));
      EXPECT_EQ(group_members(pgid).size(), 1u) << "the sentinel stays";
    }
    lifeline->reset();
    EXPECT_TRUE(wait_until([&] { return group_members(pgid).empty(); }));
    EXPECT_TRUE(ended(group.grandchild));
    auto status = group.child.wait();
    ASSERT_TRUE(status);
    if (!term_first) {
      EXPECT_EQ(status->signal(), SIGKILL);
    }
  }
}

TEST(GroupGuard, AGroupThatHasEndedIsNotGuarded) {
  auto o = sh("exit 0");
  o.new_process_group = true;
  auto child = process::spawn(o);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  auto lifeline = node::guard_process_group(child->pid());
  ASSERT_FALSE(lifeline);
  EXPECT_EQ(lifeline.error(), fmt::format("process group {} has ended", child->pid()));
}

// The state letter of a process's stat line ('?' when it is gone).
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '?';
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A process of ours in a group of its own, outside any tree a test makes.
std::expected<process::Child, std::string> spawn_beside() {
  auto options = sh("exec sleep 1000");
  options.new_process_group = true;
  return process::spawn(options);
}

// The first line `child` writes on its standard output (a pipe).
std::string first_line(const process::Child& child) {
  std::string line;
  char c = 0;
  while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A group leader whose child left for a session of its own, and a process beside it that is
// ours but not of that tree: the tree takes the leader, its sleep and the child, stopped when
// frozen, and nothing else.
TEST(ProcessTree, TakesWhatLeftTheGroupAndNothingElse) {
  auto o = sh("setsid sleep 1000 & echo $!; exec sleep 1000");
  o.new_process_group = true;
  o.out = process::Stdio::pipe;
  auto leader = process::spawn(o);
  ASSERT_TRUE(leader) << leader.error();
  auto beside = spawn_beside();
  ASSERT_TRUE(beside) << beside.error();
  const std::string line = first_line(*leader);
  const pid_t detached = std::stoi(line);
  ASSERT_TRUE(wait_until([&] { return group_members(detached) == std::vector<pid_t>{detached}; }))
      << "the child did not leave the group";

  node::ProcessTree tree(leader->pid());
  tree.collect(true);
  EXPECT_EQ(tree.size(), 2) << "the leader (now its sleep) and the child in a session of its own";
  EXPECT_EQ(state_of(detached), 'T');
  EXPECT_EQ(state_of(leader->pid()), 'T');
  EXPECT_NE(state_of(beside->pid()), 'T') << "a process outside the tree was stopped";
  tree.signal(SIGKILL);
  auto status = leader->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return ended(detached); }));
  auto polled = beside->try_wait();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(*polled) << "a process outside the tree was signalled";
  (void)beside->end({});
}

// A worker that forked twice and left the session (its parent is gone, so no member of the tree
// is its parent) is taken by the tree's mark, which it inherited: with the mark, also when no
// group is given; without it, not. A process beside it without the mark is never taken.
TEST(ProcessTree, TakesWhatCarriesItsMarkWhereverItWent) {
  const std::string mark = fmt::format("{}=process-tree-test-{}", node::SERVER_TREE_MARK_NAME, ::getpid());
  auto o = sh("setsid -f sh -c 'echo $$; exec sleep 1000'; exec sleep 1000");
  o.new_process_group = true;
  o.out = process::Stdio::pipe;
  o.env = process::Environment::inherit();
  o.env->set(node::SERVER_TREE_MARK_NAME, mark.substr(mark.find('=') + 1));
  auto leader = process::spawn(o);
  ASSERT_TRUE(leader) << leader.error();
  auto beside = spawn_beside();
  ASSERT_TRUE(beside) << beside.error();
  const std::string line = first_line(*leader);
  const pid_t escaped = std::stoi(line);
  ASSERT_EQ(group_members(escaped), std::vector<pid_t>{escaped}) << "the worker leads a group of its own";

  struct Case {
    const char* name;
    pid_t group;
    const char* mark;
    int size;
  };
  for (const auto& k : {Case{"the group alone", leader->pid(), nullptr, 1},
                        Case{"the group and the mark", leader->pid(), mark.c_str(), 2},
                        Case{"the mark alone", 0, mark.c_str(), 2}}) {
    SCOPED_TRACE(k.name);
    node::ProcessTree tree(k.group, k.mark);
    tree.collect(false);
    EXPECT_EQ(tree.size(), k.size);
  }
  node::ProcessTree tree(leader->pid(), mark.c_str());
  tree.collect(true);
  EXPECT_EQ(state_of(escaped), 'T');
  EXPECT_NE(state_of(beside->pid()), 'T') << "a process without the mark was stopped";
  tree.signal(SIGKILL);
  auto status = leader->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return ended(escaped); }));
  auto polled = beside->try_wait();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(*polled) << "a process without the mark was signalled";
  (void)beside->end({});
}

}  // namespace
