// Wall time and peak memory of the workspace artifact listing against `find -type f` on the
// same tree, in alternating rounds: a chain of short folders, a chain of 5,000 folders with
// 50-character names (goals: what the listing adds to the resident memory under 50 MiB, its
// time at most 1.5x find's), and a wide tree of many small folders. Prints the median ratio
// with the rounds' spread; the peak is the process's, most of it the libraries it links.
//   artifacts-walk-bench [ROUNDS]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "artifacts/workspace_artifacts.hpp"
#include "base/folder_tree.hpp"
#include "base/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

// Makes `name` inside `parent` and returns it opened.
int make_folder(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0) fail("cannot make " + name);
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + name);
  return fd;
}

void make_file(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot make " + name);
  ::close(fd);
}

// A chain of `depth` folders named `level` below `parent`, with one listed file in each.
void make_chain(int parent, int depth, const std::string& level) {
  int fd = ::dup(parent);
  for (int i = 0; i < depth; ++i) {
    make_file(fd, "report.pdf");
    const int next = make_folder(fd, level);
    ::close(fd);
    fd = next;
  }
  make_file(fd, "report.pdf");
  ::close(fd);
}

// `folders` folders of `files` listed files each.
void make_wide(int parent, int folders, int files) {
  for (int i = 0; i < folders; ++i) {
    const int fd = make_folder(parent, "run" + std::to_string(i));
    for (int j = 0; j < files; ++j) make_file(fd, "page" + std::to_string(j) + ".md");
    ::close(fd);
  }
}

// Empties the folder `fd` (which it closes), through descriptors: the paths of a deep tree are
// longer than the system takes whole, and a chain of 5,000 folders is deeper than the program
// would ever remove.
void remove_contents(int fd) {
  constexpr int ANY_DEPTH = std::numeric_limits<int>::max();
  for (const auto& name : folder_tree::names_at(fd).value_or(std::vector<std::string>{}))
    (void)folder_tree::remove_at(fd, name, ANY_DEPTH);
  ::close(fd);
}

// A figure of /proc/self/status ("VmRSS", "VmHWM"), in MiB.
double status_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  fail("no " + field + " in /proc/self/status");
}

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Listing {
  double ms = 0;
  double peak = 0;  // resident at the peak, MiB
  double grew = 0;  // of which the listing added, MiB
  std::size_t listed = 0;
};

Listing list_once() {
  reset_peak();
  const double before = status_mib("VmRSS");
  const auto start = Clock::now();
  const auto listed = workspace_artifacts::list_workspace_artifacts("chat", std::nullopt, false);
  const double ms = ms_since(start);
  const double peak = status_mib("VmHWM");
  Listing out{ms, peak, peak - before, listed ? listed->size() : 0};
  if (!listed) fail("the listing failed: " + listed.error());
  return out;
}

double find_once(const std::string& session) {
  process::SpawnOptions options;
  options.program = "find";
  options.args = {session, "-type", "f"};
  options.out = process::Stdio::null;
  const auto start = Clock::now();
  auto child = process::spawn(options);
  if (!child) fail("cannot start find: " + child.error());
  const auto status = child->wait();
  const double ms = ms_since(start);
  if (!status || !status->success()) fail("find failed");
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void measure(const char* label, const std::string& home, int rounds, const std::function<void(int)>& build,
             const char* goal) {
  const std::string session = home + "/.tovrane/sessions/chat";
  const int fd = ::open(session.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open the session folder");
  build(fd);
  std::vector<double> ratios, walk_ms, find_ms;
  double peak = 0, grew = 0;
  std::size_t listed = 0;
  (void)list_once();  // warm the caches for both
  (void)find_once(session);
  for (int round = 0; round < rounds; ++round) {
    // Alternating which goes first, so neither always meets the other's caches.
    double found = 0;
    if (round % 2 == 1) found = find_once(session);
    const Listing listing = list_once();
    if (round % 2 == 0) found = find_once(session);
    walk_ms.push_back(listing.ms);
    find_ms.push_back(found);
    ratios.push_back(listing.ms / found);
    peak = std::max(peak, listing.peak);
    grew = std::max(grew, listing.grew);
    listed = listing.listed;
  }
  remove_contents(fd);
  std::printf(
      "%s: listing %.1f ms, find %.1f ms; ratio %.2f (rounds %.2f-%.2f); peak resident %.1f MiB, %.1f MiB "
      "of it added by the listing; %zu listed%s\n",
      label, median(walk_ms), median(find_ms), median(ratios),
      *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()), peak,
      grew, listed, goal);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char tmpl[] = "/tmp/tovrane-walk-bench-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) fail("cannot make a temporary folder");
  const std::string home = made;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("TOVRANE_REGION");
  for (const char* folder : {"/.tovrane", "/.tovrane/sessions", "/.tovrane/sessions/chat"})
    ::mkdir((home + folder).c_str(), 0700);
  measure(
      "chain of 1,000 one-letter folders", home, rounds, [](int fd) { make_chain(fd, 1000, "d"); }, "");
  measure(
      "chain of 5,000 folders of 50-character names", home, rounds,
      [](int fd) { make_chain(fd, 5000, std::string(50, 'd')); },
      " (goals: ratio <= 1.5, listing's memory < 50 MiB)");
  measure(
      "200 folders of 100 files", home, rounds, [](int fd) { make_wide(fd, 200, 100); }, "");
  (void)folder_tree::remove_at(AT_FDCWD, home, std::numeric_limits<int>::max());
  return 0;
}
