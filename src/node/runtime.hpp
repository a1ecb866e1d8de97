// The Node.js runtime: the pinned release, validation of a candidate executable with bounded
// probes, what a runtime source is, the runtime shipped in the resources and the managed
// runtime's place. The system runtime's search is node/system_runtime, the download
// node/download.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace node {

inline constexpr std::string_view PINNED_NODE_VERSION = "22.23.4";
inline constexpr std::uint32_t REQUIRED_NODE_MAJOR = 22;

struct NodeRelease {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const NodeRelease&) const = default;
};

std::optional<NodeRelease> parse_node_release(std::string_view text);
bool node_release_meets_pin(std::string_view version);

// Whether the executable is a usable Node.js 22 (not older than the pin); prints its reasons.
bool is_node_version_valid(const std::string& path);

// What a runtime source's lookup found: a runtime's path, or none. A source that failed for a
// reason the user should see (the managed runtime's download) gives that reason; plainly finding
// nothing gives none.
struct NodeLookup {
  std::optional<std::string> path;
  std::optional<std::string> failure;

  NodeLookup(std::optional<std::string> found = std::nullopt) : path(std::move(found)) {}
  static NodeLookup failed(std::string reason) {
    NodeLookup lookup;
    lookup.failure = std::move(reason);
    return lookup;
  }
};

// One runtime source of the start orchestration.
struct NodeSource {
  std::string name;  // "system", "bundled", "downloaded"
  std::function<NodeLookup()> lookup;
};
// The "bundled" source: the runtime shipped in the resources.
NodeSource bundled_node_source(std::string resource_dir);

// The shipped runtime's executable under <resource folder>/runtime, per the manifest.
std::optional<std::filesystem::path> bundled_node_executable(const std::filesystem::path& resource_dir);

// Whether the path lies inside <app root for home>/node.
bool is_downloaded_runtime(const std::filesystem::path& path, const std::string& home);

// `node --version` from our own search path, trimmed; none when it fails.
std::optional<std::string> get_node_version();

// Paths handed to Node.js (only Windows extended-length paths change).
std::filesystem::path path_for_node(const std::filesystem::path& path);

// The value of HOME, or the empty text when unset or not valid UTF-8.
std::string home_text();

// Every probe this subsystem runs (version run, smoke test, login shell, version report) is
// ended after this long, so a hung shell or binary cannot hold a start forever.
std::chrono::milliseconds probe_timeout();
#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_probe_timeout(std::chrono::milliseconds timeout);
}  // namespace testing
#endif

// Runs a probe (empty standard input, captured output, our environment and folder), ended at
// the probe timeout; its standard output when it ran to a successful exit, none otherwise.
std::optional<std::string> probe_output(const std::string& program, std::vector<std::string> args);

}  // namespace node
