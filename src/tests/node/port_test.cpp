// Port clean-up with real listeners on loopback: a free port costs nothing, a listener that
// obeys SIGTERM is only asked, one that ignores it is killed, another live instance's server is
// left alone, a missing lsof leaves the port.
// Who holds a listener: the socket tables, our own group against another, and the text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/process.hpp"
#include "node/port_cleanup.hpp"
#include "node/port_owner.hpp"
#include "common/unique_fd.hpp"
#include "support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace std::chrono_literals;

std::uint16_t free_port() {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Where a listener listens: 127.0.0.1, every IPv6 address with or without IPv4 (dual stack),
// or IPv6's loopback.
enum class Bind { loopback4, any6_only, any6_dual, loopback6 };

// A Node.js listener on the port, optionally deaf to SIGTERM, optionally busy (accepting
// nothing) for `busy_ms` once it listens.
struct Listener {
  process::Child child;
  Listener(std::uint16_t port, bool ignore_term, Bind bind = Bind::loopback4, int busy_ms = 0) {
    process::SpawnOptions opts;
    opts.program = nodetest::real_node().string();
    const char* where = bind == Bind::loopback4   ? "host: '127.0.0.1'"
                        : bind == Bind::any6_only ? "host: '::', ipv6Only: true"
                        : bind == Bind::any6_dual ? "host: '::', ipv6Only: false"
                                                  : "host: '::1'";
    opts.args = {"-e",
                 fmt::format("{}require('net').createServer().listen({{port: {}, {}}}, () => {{ "
                             "process.stdout.write('listening\\n'); const until = Date.now() + {}; "
                             "while (Date.now() < until) {{}} }})",
                             ignore_term ? "process.on('SIGTERM', () => {});" : "", port, where, busy_ms)};
    opts.out = process::Stdio::pipe;
    opts.new_process_group = true;
    auto spawned = process::spawn(opts);
    // Thrown, the failure ends the test with its reason (a constructor cannot assert).
    if (!spawned) throw std::runtime_error("cannot start the listener: " + spawned.error());
    child = std::move(*spawned);
    std::string line;
    char c;
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  }
  ~Listener() { (void)child.end({}); }
};

TEST(PortCleanup, AFreePortIsLeftAloneSilently) {
  auto port = free_port();
  auto out = unit::capture([&] { port_cleanup::cleanup_port(port); });
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
}

TEST(PortCleanup, ListenersAreAskedThenKilled) {
  struct Case {
    bool ignores_term;
    const char* lines;  // {0}: pid, {1}: port
    int ended_by;
  } cases[] = {
      {false, "🔨 Asking process {0} on port {1} to exit\n", SIGTERM},
      {true, "🔨 Asking process {0} on port {1} to exit\n🔨 Force killing process {0} on port {1}\n", SIGKILL},
  };
  for (const auto& c : cases) {
    auto port = free_port();
    Listener listener(port, c.ignores_term);
    ASSERT_TRUE(accepts(port));
    auto out = unit::capture([&] { port_cleanup::cleanup_port(port); });
    EXPECT_EQ(out.out, fmt::format(fmt::runtime(c.lines), listener.child.pid(), port));
    EXPECT_EQ(out.err, "");
    EXPECT_FALSE(accepts(port));
    auto status = listener.child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), c.ended_by);
  }
}

// Only what keeps 127.0.0.1:<port> from our server is asked to go: a listener of the same user
// on the same port but another address (IPv6 only, or IPv6's loopback) takes no connection made
// to 127.0.0.1 and stays.
TEST(PortCleanup, ListenersOnOtherAddressesOfThePortAreLeftAlone) {
  for (Bind elsewhere : {Bind::any6_only, Bind::loopback6}) {
    SCOPED_TRACE(elsewhere == Bind::any6_only ? "IPv6-only ::" : "::1");
    auto port = free_port();
    Listener bystander(port, false, elsewhere);
    Listener leftover(port, false);
    ASSERT_TRUE(accepts(port));
    auto out = unit::capture([&] { port_cleanup::cleanup_port(port); });
    EXPECT_EQ(out.out, fmt::format("🔨 Asking process {} on port {} to exit\n", leftover.child.pid(), port));
    EXPECT_EQ(out.err, "");
    EXPECT_FALSE(accepts(port));
    auto running = bystander.child.try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running) << "the listener on another address was signalled";
  }
}

// Run as root, the clean-up still signals only the user's own processes: another user's
// listener on 127.0.0.1 is that user's to stop (the start then reports who holds the port).
TEST(PortCleanup, AnotherUsersListenerIsNeverSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  auto port = free_port();
  process::SpawnOptions opts;
  opts.program = "setpriv";
  opts.args = {"--reuid=65534",
               "--regid=65534",
               "--clear-groups",
               "/usr/bin/python3",
               "-c",
               fmt::format("import socket, sys, time\n"
                           "s = socket.socket()\ns.bind(('127.0.0.1', {}))\ns.listen()\n"
                           "print('listening', flush=True)\ntime.sleep(600)\n",
                           port)};
  opts.out = process::Stdio::pipe;
  opts.new_process_group = true;
  auto spawned = process::spawn(opts);
  ASSERT_TRUE(spawned) << spawned.error();
  process::Child other = std::move(*spawned);
  std::string line;
  char c;
  while (::read(other.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_EQ(line, "listening");
  ASSERT_TRUE(accepts(port));

  auto out = unit::capture([&] { port_cleanup::cleanup_port(port); });
  EXPECT_EQ(out.out, "");
  EXPECT_TRUE(accepts(port));
  auto running = other.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running) << "another user's process was signalled";
  (void)other.end({});
}

// Another running instance's server on the port (of another home, or one still ending) is never
// signalled: it carries its tree's mark, whose token names the program that launched it, still
// its parent. A marked server whose launcher is gone is left over and goes, as does one this
// process launched.
TEST(PortCleanup, AnotherLiveInstancesServerIsLeftAloneAndALeftoverGoes) {
  enum class Launcher { stays, gone, this_process };
  struct Case {
    const char* what;
    Launcher launcher;
    const char* line;  // {0}: the server's pid, {1}: the port, {2}: its launcher's pid
    bool stays;
  } cases[] = {
      {"the server of a live instance", Launcher::stays,
       "🔒 Leaving process {0} on port {1} alone: it is the local web server of another running instance of "
       "this app (process {2}, home \"/home/of-the-instance\")\n",
       true},
      {"a server whose program is gone", Launcher::gone, "🔨 Asking process {0} on port {1} to exit\n", false},
      {"a server this program launched", Launcher::this_process, "🔨 Asking process {0} on port {1} to exit\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto port = free_port();
    // A shell that launches the listener with the mark naming the shell, and waits for it or
    // leaves at once; or the listener launched by this process, naming it.
    const std::string js = fmt::format(
        "require('net').createServer().listen({{port: {}, host: '127.0.0.1'}}, () => "
        "process.stdout.write(process.pid + '\\n'))",
        port);
    process::SpawnOptions opts;
    opts.out = process::Stdio::pipe;
    opts.new_process_group = true;
    if (c.launcher == Launcher::this_process) {
      opts.program = nodetest::real_node().string();
      opts.args = {"-e", js};
      auto env = process::Environment::inherit();
      env.set("TOVRANE_SERVER_TREE", fmt::format("{}-feed", ::getpid()));
      opts.env = env;
    } else {
      opts.program = "sh";
      opts.args = {"-c",
                   std::string("TOVRANE_SERVER_TREE=$$-feed HOME=/home/of-the-instance \"$0\" -e \"$1\"") +
                       (c.launcher == Launcher::stays ? "; :" : " &"),
                   nodetest::real_node().string(), js};
    }
    auto launched = process::spawn(opts);
    ASSERT_TRUE(launched) << launched.error();
    std::string line;
    char ch;
    while (::read(launched->stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
    const pid_t server = std::atoi(line.c_str());
    ASSERT_GT(server, 0) << line;
    if (c.launcher == Launcher::gone) {
      ASSERT_TRUE(launched->wait());
    }
    ASSERT_TRUE(accepts(port));

    auto out = unit::capture([&] { port_cleanup::cleanup_port(port); });
    EXPECT_EQ(out.out, fmt::format(fmt::runtime(c.line), server, port, launched->pid()));
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(accepts(port), c.stays);
    ::kill(server, SIGKILL);
    if (c.launcher != Launcher::gone) (void)launched->wait();
  }
}

TEST(PortCleanup, WithoutLsofThePortStaysAndTheScanErrorIsShown) {
  auto port = free_port();
  Listener listener(port, false);
  test_support::TempDir empty;
  test_support::ScopedEnv path("PATH", empty.path().c_str());
  auto out = unit::capture([&] { port_cleanup::cleanup_port(port); });
  EXPECT_EQ(
      out.err,
      fmt::format(
          "⚠️ failed to find processes listening on port {} via lsof: No such file or directory. {}\n",
          port, port_cleanup::HINT));
  EXPECT_TRUE(accepts(port));
}

TEST(PortCleanup, ListenerListsAreDistinctSortedAndNonZero) {
  EXPECT_EQ(port_cleanup::parse_listener_output("42\n\n0\nabc\r\n 7 \n42\n+9\r\n4294967295\n4294967296\n"),
            (std::vector<std::uint32_t>{7, 9, 42, 4294967295u}));
  EXPECT_TRUE(port_cleanup::parse_listener_output("").empty());
  // An id beyond the signed range is never signalled (and nothing is reported).
  auto out = unit::capture([] { port_cleanup::signal_pid(4294967295u, port_cleanup::Signal::kill); });
  EXPECT_EQ(out.err, "");
}

// The socket tables as the kernel prints them (x86-64: each address word in little-endian).
TEST(PortOwner, LoopbackListenersOfThePortAreReadFromTheTables) {
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0D57 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 111 1 0 "
      "100 0 0 10 0\n"
      "   1: 00000000:0D57 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 112 1 0 "
      "100 0 0 10 0\n"
      "   2: 0200007F:0D57 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 113 1 0 "
      "100 0 0 10 0\n"
      "   3: 0100007F:0D58 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 114 1 0 "
      "100 0 0 10 0\n"
      "   4: 0100007F:0D57 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000     0        0 115 1 0 20 "
      "4 30 10 -1\n"
      "   5: garbage\n";
  EXPECT_EQ(node::parse_loopback_listeners(tcp, 3415),
            (std::vector<node::PortListener>{{111, 65534, true}, {112, 0, false}}));
  const char* tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue "
      "rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:0D57 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 "
      "00:00000000 00000000  1000        0 211 1 0 100 0 0 10 0\n"
      "   1: 00000000000000000000000001000000:0D57 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 "
      "00:00000000 00000000  1000        0 212 1 0 100 0 0 10 0\n"
      "   2: 0000000000000000FFFF00000100007F:0D57 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 "
      "00:00000000 00000000  1000        0 213 1 0 100 0 0 10 0\n";
  // ::1 takes no connection made to 127.0.0.1; :: and ::ffff:127.0.0.1 do.
  EXPECT_EQ(node::parse_loopback_listeners(tcp6, 3415),
            (std::vector<node::PortListener>{{211, 1000, false}, {213, 1000, true}}));
  EXPECT_TRUE(node::parse_loopback_listeners("", 3415).empty());
}

// A real listener of this test's own process group: ours for that group, foreign for another,
// and then named by its process, command and user.
TEST(PortOwner, AListenerIsOursOnlyForTheGroupThatHoldsIt) {
  auto port = free_port();
  Listener listener(port, false);
  ASSERT_TRUE(accepts(port));
  pid_t group = listener.child.pid();  // it leads a group of its own

  auto split = node::port_listeners(port, group);
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->ours.size(), 1u);
  EXPECT_TRUE(split->foreign.empty());
  EXPECT_FALSE(node::check_port_is_ours(port, group));
  EXPECT_FALSE(node::foreign_holder_text(port, group));

  auto other = node::port_listeners(port, ::getpgrp());
  ASSERT_TRUE(other);
  ASSERT_EQ(other->foreign.size(), 1u);
  EXPECT_TRUE(other->ours.empty());
  auto holder = node::find_port_holder(other->foreign.front());
  EXPECT_EQ(holder.pid, group);
  EXPECT_EQ(holder.command, "node");
  EXPECT_EQ(holder.uid, ::geteuid());
  auto text = node::check_port_is_ours(port, ::getpgrp());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, node::port_held_text(port, holder));
  EXPECT_EQ(node::foreign_holder_text(port, ::getpgrp()), text);

  // Nothing listening: nothing foreign, and no answer to vouch for.
  (void)listener.child.end({});
  EXPECT_FALSE(node::foreign_holder_text(port, group));
  EXPECT_EQ(node::check_port_is_ours(port, group), node::port_held_text(port, {}));
}

// The judgement is made on the socket that takes a connection to 127.0.0.1: an IPv6-only
// listener of someone else beside our server cannot take it and does not count; a dual-stack
// one that holds the port in our server's place does.
TEST(PortOwner, OnlyTheSocketThatAnswers127001Counts) {
  auto port = free_port();
  {
    Listener v6_only(port, false, Bind::any6_only);
    Listener ours(port, false);
    ASSERT_TRUE(accepts(port));
    EXPECT_EQ(node::check_port_is_ours(port, ours.child.pid()), std::nullopt);
    EXPECT_EQ(node::foreign_holder_text(port, ours.child.pid()), std::nullopt);
  }
  Listener dual(port, false, Bind::any6_dual);
  ASSERT_TRUE(accepts(port));
  auto text = node::check_port_is_ours(port, ::getpgrp());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(fmt::format("process {} (\"node\")", dual.child.pid())), std::string::npos) << *text;
  EXPECT_EQ(node::foreign_holder_text(port, ::getpgrp()), text);
  EXPECT_EQ(node::check_port_is_ours(port, dual.child.pid()), std::nullopt);
}

// The judgement is made on the listening socket, which exists before any connection is
// accepted: a server whose event loop stays busy after it answered (it accepts nothing for a
// while) is known as ours at once, and as another group's listener by anyone else.
TEST(PortOwner, AListenerSlowToAcceptIsJudgedWithoutWaitingForIt) {
  auto port = free_port();
  Listener busy(port, false, Bind::loopback4, 8000);
  const pid_t group = busy.child.pid();
  EXPECT_EQ(node::check_port_is_ours(port, group), std::nullopt);
  EXPECT_EQ(node::foreign_holder_text(port, group), std::nullopt);
  auto text = node::check_port_is_ours(port, ::getpgrp());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(fmt::format("process {} (\"node\")", group)), std::string::npos) << *text;
}

// The kernel sends a connection to 127.0.0.1 to a listener bound there before a wildcard one: the
// ones that answer are those, and the wildcard ones only when there are none.
TEST(PortOwner, ListenersBoundTo127001AnswerBeforeWildcardOnes) {
  using L = node::PortListener;
  struct Case {
    std::vector<L> holding;
    std::vector<L> answering;
  } cases[] = {
      {{}, {}},
      {{{1, 0, false}}, {{1, 0, false}}},
      {{{1, 0, false}, {2, 0, true}}, {{2, 0, true}}},
      {{{1, 0, true}, {2, 0, false}, {3, 0, true}}, {{1, 0, true}, {3, 0, true}}},
      {{{1, 0, false}, {2, 0, false}}, {{1, 0, false}, {2, 0, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(node::answering_listeners(c.holding), c.answering);
}

TEST(PortOwner, TheFailureTextNamesWhatIsKnownOfTheHolder) {
  struct Case {
    node::PortHolder holder;
    const char* who;
  } cases[] = {
      {{4242, "python3", 65534, "nobody"}, "process 4242 (\"python3\") of user nobody (uid 65534)"},
      {{4242, std::nullopt, 1001, std::nullopt}, "process 4242 of uid 1001"},
      {{std::nullopt, std::nullopt, 65534, "nobody"},
       "a process of user nobody (uid 65534) that this app cannot inspect"},
      {{}, "a process this app cannot identify"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        node::port_held_text(3415, c.holder),
        fmt::format(
            "Port 3415 on 127.0.0.1 is held by another program, not by the Node.js server this app started: {}. The app will not use it; close that program or free the port, then retry.",
            c.who));
  }
  EXPECT_EQ(
      node::port_unchecked_text(3415, "cannot read /proc/net/tcp: No such file or directory"),
      "Port 3415 on 127.0.0.1 answered, but the app could not check which program listens there (cannot read /proc/net/tcp: No such file or directory), so it will not use it.");
}

}  // namespace
