// The spawn helper: captured runs with input, an explicit environment, bounded runs that end
// the whole process group, cached exit statuses and their descriptions. The group stop: a
// graceful stop asks with SIGTERM and kills what ignores it, a forceful one kills at once, both
// end the whole group, and a stop that no longer finds its child sends nothing more.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "node/terminate.hpp"
#include "support.hpp"

namespace {
using namespace std::chrono_literals;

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
  for (int i = 0; i < 100 && !ended(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(grandchild));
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

// A shell that leads its own group with a grandchild in it; its first output line is the
// grandchild's pid. `deaf` makes both ignore SIGTERM.
struct GroupWithGrandchild {
  process::Child child;
  pid_t grandchild = 0;

  explicit GroupWithGrandchild(bool deaf) {
    auto o = sh(std::string(deaf ? "trap '' TERM; " : "") + "sleep 100 & echo $!; wait");
    o.out = process::Stdio::pipe;
    o.new_process_group = true;
    child = std::move(*process::spawn(o));
    std::string line;
    char c;
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    grandchild = std::stoi(line);
  }
};

TEST(GroupStop, EndsTheChildAndItsGroupTheWayAsked) {
  node::testing::set_term_grace(100ms);
  struct Case {
    const char* name;
    bool deaf;
    node::Termination how;
    int ended_by;
  };
  for (const auto& c : {Case{"graceful, obeyed", false, node::Termination::Graceful, SIGTERM},
                        Case{"graceful, ignored", true, node::Termination::Graceful, SIGKILL},
                        Case{"forceful", false, node::Termination::Forceful, SIGKILL}}) {
    SCOPED_TRACE(c.name);
    GroupWithGrandchild group(c.deaf);
    node::terminate(group.child, c.how);
    auto status = group.child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), c.ended_by);
    for (int i = 0; i < 200 && !ended(group.grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended(group.grandchild));
  }
}

TEST(GroupStop, AChildThatIsGoneGetsNothingMore) {
  std::vector<int> sent;
  node::terminate(
      [&sent](int signal) {
        sent.push_back(signal);
        return false;
      },
      node::Termination::Graceful);
  EXPECT_EQ(sent, std::vector<int>{SIGTERM});
}

}  // namespace
