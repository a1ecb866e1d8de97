// Kernel and user time of the workspace artifact listing over one chain of folders, at a depth
// and at twice that depth, in the same run: a walk whose cost follows the number of entries
// takes about twice as long for twice the depth (ratio near 2), one that resolves every
// entry's whole path takes about eight times as long.
//   artifacts-walk-bench [DEPTH]
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "artifacts/workspace_artifacts.hpp"

namespace {

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// A chain of `depth` folders named "d" below `parent`, with one listed file at its bottom.
bool make_chain(int parent, int depth) {
  int fd = ::dup(parent);
  for (int i = 0; i < depth; ++i) {
    if (::mkdirat(fd, "d", 0700) != 0) return false;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return false;
    fd = next;
  }
  const int file = ::openat(fd, "report.pdf", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ::close(fd);
  if (file < 0) return false;
  ::close(file);
  return true;
}

void remove_tree_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent, name, 0);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  for (const auto& n : names) remove_tree_at(::dirfd(dir), n.c_str());
  ::closedir(dir);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// CPU milliseconds of one listing of the chat "chat" whose session folder holds a chain of
// `depth` folders.
double listing_ms(const std::string& home, int depth) {
  const std::string session = home + "/.tovrane/sessions/chat";
  const int fd = ::open(session.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || !make_chain(fd, depth)) {
    std::fprintf(stderr, "cannot build the tree\n");
    std::exit(1);
  }
  const double before = cpu_ms();
  const auto listed = workspace_artifacts::list_workspace_artifacts("chat", std::nullopt, false);
  const double used = cpu_ms() - before;
  if (!listed || listed->size() != 1) {
    std::fprintf(stderr, "the file at depth %d was not listed\n", depth);
    std::exit(1);
  }
  remove_tree_at(fd, "d");
  ::close(fd);
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  const int depth = argc > 1 ? std::atoi(argv[1]) : 1000;
  char tmpl[] = "/tmp/tovrane-walk-bench-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("TOVRANE_REGION");
  for (const char* folder : {"/.tovrane", "/.tovrane/sessions", "/.tovrane/sessions/chat"})
    ::mkdir((home + folder).c_str(), 0700);
  // Best of three at each depth, to keep a stray delay out of the ratio.
  double single = 1e300, twice = 1e300;
  for (int run = 0; run < 3; ++run) {
    single = std::min(single, listing_ms(home, depth));
    twice = std::min(twice, listing_ms(home, 2 * depth));
  }
  remove_tree_at(AT_FDCWD, home.c_str());
  std::printf("depth %d: %.1f ms CPU; depth %d: %.1f ms CPU; ratio %.2f (linear: about 2)\n", depth, single,
              2 * depth, twice, twice / single);
  return 0;
}
