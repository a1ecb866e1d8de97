// The runtime manifest compiled into the program: the pinned Node.js release and, per
// platform, its official archive, the archive's published SHA-256 and the executable's path.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace node {

struct NodeRuntimePlatform {
  std::string archive;
  std::string sha256;
  std::string executable;
};

struct NodeRuntimeManifest {
  std::string version;
  std::map<std::string, NodeRuntimePlatform> platforms;
};

// The platform key of this build's runtime ("linux-x64" here).
inline constexpr std::string_view RUNTIME_PLATFORM = "linux-x64";

// Strict decode: a missing required key, a key given twice or a wrong type is an error.
std::expected<NodeRuntimeManifest, std::string> parse_node_runtime_manifest(std::string_view text);

namespace node_runtime_manifest {
// The embedded document, parsed on first use; every caller gets the same value.
const NodeRuntimeManifest& get();
// The embedded document's text.
std::string_view embedded_text();
}  // namespace node_runtime_manifest

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Replaces the manifest that node_runtime_manifest::get() answers (fixture digests); none
// brings back the embedded one.
void set_runtime_manifest(std::optional<NodeRuntimeManifest> manifest);
}  // namespace testing
#endif

}  // namespace node
