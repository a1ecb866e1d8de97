#include "common/std_fds.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace {

// In a child with the standard descriptors `closed` shut: holds them, then opens a file.
// Exit 0 when the file took a number above 2 and every once-closed descriptor is /dev/null,
// read-only, refusing writes; another status names the first check that failed.
int run_with_closed(const std::set<int>& closed) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : closed) ::close(fd);
    if (!std_fds::reserve()) ::_exit(10);
    const int file = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (file <= STDERR_FILENO) ::_exit(11);
    struct stat null_st {};
    if (::stat("/dev/null", &null_st) != 0) ::_exit(12);
    for (int fd : closed) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode)) ::_exit(13);
      if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) ::_exit(14);
      if (::write(fd, "x", 1) != -1 || errno != EBADF) ::_exit(15);
    }
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(StdFds, ClosedStandardDescriptorsAreHeldByDevNullBeforeAnyFileOpens) {
  const std::set<int> cases[] = {{}, {0}, {1}, {2}, {1, 2}, {0, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    EXPECT_EQ(run_with_closed(closed), 0) << "closed: " << name;
  }
}

TEST(StdFds, OpenStandardDescriptorsAreLeftAlone) {
  struct stat before {
  }, after{};
  ASSERT_EQ(::fstat(STDOUT_FILENO, &before), 0);
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  ASSERT_TRUE(std_fds::reserve());
  ASSERT_EQ(::fstat(STDOUT_FILENO, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_dev, after.st_dev);
  EXPECT_EQ(::fcntl(STDOUT_FILENO, F_GETFL), flags);
}

}  // namespace
