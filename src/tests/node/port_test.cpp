// Port clean-up with real listeners on loopback: a free port costs nothing, a listener that
// obeys SIGTERM is only asked, one that ignores it is killed, a missing lsof leaves the port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "port_cleanup.hpp"
#include "process.hpp"
#include "support.hpp"

namespace {
using namespace std::chrono_literals;

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A Node.js listener on the port, optionally deaf to SIGTERM.
struct Listener {
    process::Child child;
    Listener(std::uint16_t port, bool ignore_term) {
        process::SpawnOptions opts;
        opts.program = nodetest::real_node().string();
        opts.args = {"-e", fmt::format("{}require('net').createServer().listen({}, '127.0.0.1')",
                                       ignore_term ? "process.on('SIGTERM', () => {});" : "", port)};
        opts.new_process_group = true;
        child = std::move(*process::spawn(opts));
        for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(25ms);
    }
    ~Listener() {
        (void)child.kill_group(SIGKILL);
        (void)child.wait();
    }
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

TEST(PortCleanup, WithoutLsofThePortStaysAndTheScanErrorIsShown) {
    auto port = free_port();
    Listener listener(port, false);
    unit::ScratchDir empty;
    unit::ScopedEnv path("PATH", empty.path().c_str());
    auto out = unit::capture([&] { port_cleanup::cleanup_port(port); });
    EXPECT_EQ(out.err, fmt::format("⚠️ failed to find processes listening on port {} via lsof: No such file or "
                                   "directory. {}\n",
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

}  // namespace
