// The one whole-buffer write: every byte arrives in order through a pipe that takes a little at a
// time while signals interrupt the writer, and a reader that is gone is an error, not a loop.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "common/write_all.hpp"

namespace {

std::atomic<int> INTERRUPTIONS{0};

void count_interruption(int) {
  INTERRUPTIONS.fetch_add(1);
}

struct Pipe {
  sys::UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

}  // namespace

TEST(WriteAll, WholeBufferThroughPartialAndInterruptedWrites) {
  // No SA_RESTART: a signal that lands while the write waits for room makes it fail with EINTR
  // (nothing taken yet) or return what it took so far.
  struct sigaction action {};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Pipe pipe;
  // The smallest pipe the kernel gives: the buffer below takes hundreds of writes.
  (void)::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096);
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);

  std::atomic<bool> done{false};
  std::expected<void, int> result;
  std::thread writer([&] {
    result = sys::write_all(pipe.write_end.get(), sent);
    pipe.write_end.reset();
    done = true;
  });
  std::string received;
  char buffer[1024];
  for (;;) {
    if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = ::read(pipe.read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (n == 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);
  ASSERT_TRUE(result.has_value()) << std::strerror(result.error());
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
  EXPECT_GT(INTERRUPTIONS.load(), 0);
}

TEST(WriteAll, ReaderGoneIsTheWritesError) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  Pipe pipe;
  pipe.read_end.reset();
  auto result = sys::write_all(pipe.write_end.get(), "text");
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EPIPE);

  // Nothing to write succeeds at once, even on a descriptor that is not open.
  EXPECT_TRUE(sys::write_all(-1, ""));
  EXPECT_EQ(sys::write_all(-1, "x").error(), EBADF);
}
