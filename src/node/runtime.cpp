/*
 * Judges whether a Node.js executable can be used by running it, and offers the copy in the app's
 * resources as one source. Whatever is run here goes through probe_output, whose time limit is the
 * only state that can change. A candidate passes in stages: not a script, a readable version, the
 * required major, at least the pinned release, then a small script that must succeed. A failure
 * comes back as none or false; only a pin that cannot be parsed panics.
 */
#include "node/runtime.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "base/console.hpp"
#include "node/manifest.hpp"
#include "common/utf8.hpp"
#include "base/text.hpp"
#include "base/panic_guard.hpp"
#include "base/process.hpp"
#include "core/storage.hpp"

namespace node {
namespace fs = std::filesystem;

namespace {

std::atomic<std::int64_t> probe_timeout_ms{15'000};

// The regular-file test comes before the open, since opening a FIFO for reading would block until
// a writer appears. stat follows symbolic links, so a link to a script counts as a script. A file
// shorter than two bytes does not.
bool starts_with_shebang(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char head[2];
  if (!in.read(head, 2)) return false;
  return head[0] == '#' && head[1] == '!';
}

fs::path app_root_for(const std::string& home) {
  return storage::sidecar_app_root(home);
}

}  // namespace

std::chrono::milliseconds probe_timeout() {
  return std::chrono::milliseconds(probe_timeout_ms.load());
}

// A failed start, a timeout and an unsuccessful exit all give none, so callers cannot tell them
// apart, and what a failed run printed is dropped.
std::optional<std::string> probe_output(const std::string& program, std::vector<std::string> args) {
  process::SpawnOptions opts;
  opts.program = program;
  opts.args = std::move(args);
  // A probe never outlives the program, however it ends (a launch abandoned as it starts).
  opts.die_with_parent = true;
  auto result = process::run(opts, probe_timeout());
  if (!result || result->timed_out || !result->status.success()) return std::nullopt;
  return std::move(result->out);
}

// Empty text stands for both an unset HOME and one that is not valid UTF-8; is_downloaded_runtime
// answers false for it.
std::string home_text() {
  const char* home = std::getenv("HOME");
  if (!home || !utf8::is_valid(home)) return {};
  return home;
}

// Needs two dots and three numbers; whatever follows the patch digits is dropped. "v22.11.0-rc.1"
// loses its "v", splits into 22, 11 and "0-rc", and gives 22.11.0, the same value as the release
// itself. "22.11" gives none.
std::optional<NodeRelease> parse_node_release(std::string_view s) {
  s = text::trim(s);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  auto first_dot = s.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  auto rest = s.substr(first_dot + 1);
  auto second_dot = rest.find('.');
  if (second_dot == std::string_view::npos) return std::nullopt;
  auto major = text::parse_unsigned<std::uint32_t>(s.substr(0, first_dot));
  auto minor = text::parse_unsigned<std::uint32_t>(rest.substr(0, second_dot));
  auto third = rest.substr(second_dot + 1);
  third = third.substr(0, third.find('.'));
  size_t digits = 0;
  while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
  if (!major || !minor || digits == 0) return std::nullopt;
  auto patch = text::parse_unsigned<std::uint32_t>(third.substr(0, digits));
  if (!patch) return std::nullopt;
  return NodeRelease{*major, *minor, *patch};
}

bool node_release_meets_pin(std::string_view version) {
  auto release = parse_node_release(version);
  if (!release) return false;
  auto pin = parse_node_release(PINNED_NODE_VERSION);
  if (!pin) panic_guard::panic("PINNED_NODE_VERSION must be major.minor.patch");
  // The major must match exactly: a higher one would pass the comparison below although the
  // bundled native modules are built for a single ABI.
  if (release->major != REQUIRED_NODE_MAJOR) return false;
  return *release >= *pin;
}

bool is_node_version_valid(const std::string& path) {
  // Comes before any run, so a wrapper script is turned down without being executed.
  if (starts_with_shebang(path)) {
    console::out("⚠️  Node.js at {} is a shell wrapper script, not a binary executable", path);
    return false;
  }
  auto version_run = probe_output(path, {"--version"});
  if (!version_run) return false;
  std::string out = text::lossy_utf8(*version_run);
  std::string_view trimmed = text::trim(out);
  if (trimmed.empty() || trimmed.front() != 'v') return false;
  std::string version(trimmed.substr(1));
  // Without a dot, find returns npos and the whole text is taken: "v22" reads as major 22 here,
  // but gets no further than the pin check, which needs all three parts.
  auto major = text::parse_unsigned<std::uint32_t>(std::string_view(version).substr(0, version.find('.')));
  if (!major) return false;
  if (*major != REQUIRED_NODE_MAJOR) {
    console::out(
        "⚠️  Node.js at {} is v{}, requires v{}.x (bundled native modules are built against Node {}'s ABI) — invalid",
        path, version, REQUIRED_NODE_MAJOR, REQUIRED_NODE_MAJOR);
    return false;
  }
  if (!node_release_meets_pin(version)) {
    console::out(
        "⚠️  Node.js at {} is v{}, requires v{} within v{}.x (bundled native modules stay on Node {}'s ABI; October 2026 security fixes start at this release) — invalid",
        path, version, PINNED_NODE_VERSION, REQUIRED_NODE_MAJOR, REQUIRED_NODE_MAJOR);
    return false;
  }
  // A binary may answer --version and still fail to run JavaScript, so this second run evaluates a
  // script that loads a built-in module.
  if (!probe_output(path, {"-e", "require('path')"})) {
    console::out(
        "⚠️  Node.js at {} reports v22 but require('path') failed — binary may be corrupted or missing native modules",
        path);
    return false;
  }
  return true;
}

std::optional<fs::path> bundled_node_executable(const fs::path& resource_dir) {
  const auto& manifest = node_runtime_manifest::get();
  if (manifest.platforms.empty()) return std::nullopt;
  auto entry = manifest.platforms.find(std::string(RUNTIME_PLATFORM));
  if (entry == manifest.platforms.end()) return std::nullopt;
  fs::path exe = resource_dir / "runtime" / entry->second.executable;
  std::error_code ec;
  // The error_code overload does not throw; a path that is missing or cannot be examined counts as
  // no runtime.
  if (!fs::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

// The lambda owns its copy of the folder, and the lookup happens anew each time the source is
// called.
NodeSource bundled_node_source(std::string resource_dir) {
  return {
      "bundled", [resource_dir = std::move(resource_dir)]() -> std::optional<std::string> {
        auto exe = bundled_node_executable(resource_dir);
        if (!exe) {
          console::out(
              "⚠️  The app bundle does not carry a Node.js runtime — falling back to downloading one");
          return std::nullopt;
        }
        console::out("📦 Using the Node.js runtime bundled with the app");
        return text::lossy_utf8(exe->string());
      }};
}

// Compares whole components, so "node-old" beside the root is not taken for "node", as a text
// prefix would be. The root itself counts as inside. Paths are compared as written, without
// resolving links.
bool is_downloaded_runtime(const fs::path& path, const std::string& home) {
  if (home.empty()) return false;
  fs::path root = app_root_for(home) / "node";
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root adds an empty component
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::optional<std::string> get_node_version() {
  auto out = probe_output("node", {"--version"});
  if (!out) return std::nullopt;
  return std::string(text::trim(text::lossy_utf8(*out)));
}

fs::path path_for_node(const fs::path& path) {
  const std::string& s = path.native();
  if (!utf8::is_valid(s) || !s.starts_with(R"(\\?\)")) return path;
  // `\\?\UNC\srv\share` becomes `\\srv\share` and `\\?\C:\node` becomes `C:\node`; any other form
  // is returned whole.
  std::string_view rest = std::string_view(s).substr(4);
  if (rest.starts_with(R"(UNC\)")) return fs::path(std::string(R"(\\)") + std::string(rest.substr(4)));
  if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
      static_cast<unsigned char>(rest[0]) < 0x80 && rest[1] == ':')
    return fs::path(std::string(rest));
  return path;
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_probe_timeout(std::chrono::milliseconds timeout) {
  probe_timeout_ms = timeout.count();
}
}  // namespace testing
#endif

}  // namespace node
