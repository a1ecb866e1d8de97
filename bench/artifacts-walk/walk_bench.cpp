// Wall time and peak memory of the workspace artifact listing against a `find` that lists the
// same tree's files and stats each of them (as the listing must, for sizes and times), in
// alternating rounds, on trees whose every path is within the system's path limit (the
// listing leaves out what lies deeper, so a deeper tree would measure almost nothing): chains
// of 1,000 and 2,000 one-letter folders (goals on the deeper: time at most 1.5x find's, what the
// listing adds to the resident memory under 50 MiB), a chain of 78 folders with 50-character
// names, a wide tree of many small folders and one folder of 100,000 files. find's own start-up
// (over an empty folder) is timed apart: the ratio to find's walk leaves it out, the ratio to the
// whole find keeps it. Prints the median ratios with the rounds' spread,
// the files listed beside find's count, and the memory of one listing in a fresh process of its
// own (the peak is that process's, most of it the libraries it links).
//   artifacts-walk-bench [ROUNDS]
//   artifacts-walk-bench --memory      (the fresh process: lists $HOME's session once)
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

#include "workspace_artifacts/workspace_artifacts.hpp"
#include "base/folder_tree.hpp"
#include "base/process.hpp"
#include "support/scoped_env.hpp"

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

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Listing {
  double ms = 0;
  std::size_t listed = 0;
};

Listing list_once() {
  const auto start = Clock::now();
  const auto listed = workspace_artifacts::list_workspace_artifacts("chat", std::nullopt, false);
  const double ms = ms_since(start);
  if (!listed) fail("the listing failed: " + listed.error());
  return {ms, listed->size()};
}

struct Found {
  double ms = 0;
  std::size_t files = 0;
};

// find's files of the tree, each stat'ed for its size and time as the listing's are.
Found find_once(const std::string& session) {
  process::SpawnOptions options;
  options.program = "find";
  options.args = {session, "-type", "f", "-printf", "%s %T@\\n"};
  const auto start = Clock::now();
  auto run = process::run(options, std::chrono::minutes(5));
  const double ms = ms_since(start);
  if (!run || !run->status.success()) fail("find failed");
  return {ms, static_cast<std::size_t>(std::count(run->out.begin(), run->out.end(), '\n'))};
}

// One listing in a fresh process: its peak and what the listing added to it, in MiB.
std::pair<double, double> fresh_memory() {
  process::SpawnOptions options;
  options.program = "/proc/self/exe";
  options.args = {"--memory"};
  auto run = process::run(options, std::chrono::minutes(5));
  if (!run || !run->status.success()) fail("the memory run failed");
  double peak = 0, grew = 0;
  if (std::sscanf(run->out.c_str(), "%lf %lf", &peak, &grew) != 2) fail("the memory run printed nothing");
  return {peak, grew};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// find's own start-up (the spawn, exec and loading of find): the median time of find over an
// empty folder, counted apart so that the listing, which runs inside the program, is measured
// against find's walk alone.
double find_startup_ms(const std::string& home, int rounds) {
  const std::string empty = home + "/empty";
  ::mkdir(empty.c_str(), 0700);
  std::vector<double> times;
  (void)find_once(empty);
  for (int round = 0; round < std::max(rounds, 5); ++round) times.push_back(find_once(empty).ms);
  ::rmdir(empty.c_str());
  return median(times);
}

double FIND_STARTUP_MS = 0;

void measure(const char* label, const std::string& home, int rounds, const std::function<void(int)>& build,
             const char* goal) {
  const std::string session = home + "/.tovrane/sessions/chat";
  const int fd = ::open(session.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open the session folder");
  build(fd);
  std::vector<double> ratios, walk_ratios, walk_ms, find_ms;
  std::size_t listed = 0, found = 0;
  (void)list_once();  // warm the caches for both
  (void)find_once(session);
  for (int round = 0; round < rounds; ++round) {
    // Alternating which goes first, so neither always meets the other's caches.
    Found by_find;
    if (round % 2 == 1) by_find = find_once(session);
    const Listing listing = list_once();
    if (round % 2 == 0) by_find = find_once(session);
    walk_ms.push_back(listing.ms);
    find_ms.push_back(by_find.ms);
    ratios.push_back(listing.ms / by_find.ms);
    walk_ratios.push_back(listing.ms / std::max(by_find.ms - FIND_STARTUP_MS, 0.001));
    listed = listing.listed;
    found = by_find.files;
  }
  const auto [peak, grew] = fresh_memory();
  remove_contents(fd);
  std::printf(
      "%s: listing %.1f ms, find (stat'ing each file) %.1f ms, %.1f ms without its start-up; ratio to find's "
      "walk %.2f (rounds %.2f-%.2f), to the whole find %.2f (rounds %.2f-%.2f); %zu files listed, find %zu; in a "
      "fresh process peak resident %.1f MiB, %.1f MiB of it added by the listing%s\n",
      label, median(walk_ms), median(find_ms), median(find_ms) - FIND_STARTUP_MS, median(walk_ratios),
      *std::min_element(walk_ratios.begin(), walk_ratios.end()),
      *std::max_element(walk_ratios.begin(), walk_ratios.end()), median(ratios),
      *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
      listed, found, peak, grew, goal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) {
    const double before = status_mib("VmRSS");
    const Listing listing = list_once();
    const double peak = status_mib("VmHWM");
    std::printf("%.3f %.3f %zu\n", peak, peak - before, listing.listed);
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char tmpl[] = "/tmp/tovrane-walk-bench-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) fail("cannot make a temporary folder");
  const std::string home = made;
  // The listing and its measuring child (which inherits this) read the fixture home.
  test_support::ScopedEnv env;
  env.set("HOME", home);
  env.unset("TOVRANE_REGION");
  for (const char* folder : {"/.tovrane", "/.tovrane/sessions", "/.tovrane/sessions/chat"})
    ::mkdir((home + folder).c_str(), 0700);
  FIND_STARTUP_MS = find_startup_ms(home, rounds);
  std::printf("find's own start-up (an empty folder): %.2f ms, counted apart below\n", FIND_STARTUP_MS);
  measure(
      "chain of 1,000 one-letter folders", home, rounds, [](int fd) { make_chain(fd, 1000, "d"); }, "");
  measure(
      "chain of 2,000 one-letter folders", home, rounds, [](int fd) { make_chain(fd, 2000, "d"); },
      " (goals: ratio <= 1.5, listing's memory < 50 MiB)");
  measure(
      "chain of 78 folders of 50-character names", home, rounds,
      [](int fd) { make_chain(fd, 78, std::string(50, 'd')); }, "");
  measure(
      "200 folders of 100 files", home, rounds, [](int fd) { make_wide(fd, 200, 100); }, "");
  measure(
      "100,000 files in one folder", home, rounds, [](int fd) { make_wide(fd, 1, 100000); }, "");
  (void)folder_tree::remove_at(AT_FDCWD, home, std::numeric_limits<int>::max());
  return 0;
}
