/*
 * Decodes the embedded JSON text into a NodeRuntimeManifest and hands it out through get().
 * Decoding stops at the first error and returns its text, which get() turns into a panic, because
 * the program cannot go on with a bad embedded document. In test builds get() first looks for an
 * override, shared behind a mutex with the setter; other builds compile that lookup down to a null
 * pointer.
 */
#include "node/manifest.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/embedded_file.hpp"
#include "base/panic_guard.hpp"
#include "common/try.hpp"
#include "strict_json.hpp"

// The manifest's bytes, embedded at build time from the resources folder.
TOVRANE_EMBED_FILE(tovrane_node_runtime_manifest, "resources/node-runtime-manifest.json");

namespace node {
namespace {

using nlohmann::json;

constexpr std::string_view MANIFEST_SHAPE = "struct NodeRuntimeManifest";
constexpr std::string_view PLATFORM_SHAPE = "struct NodeRuntimePlatform";

// A JSON null counts as present, so it gives the type error and not the missing-field one. An
// empty string is accepted.
std::expected<std::string, std::string> required_string(const json& obj, const char* key,
                                                        std::string_view shape) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}` of {}", key, shape));
  if (!it->is_string())
    return std::unexpected(fmt::format("invalid type for `{}`: expected a string in {}", key, shape));
  return it->get<std::string>();
}

}  // namespace

std::expected<NodeRuntimeManifest, std::string> parse_node_runtime_manifest(std::string_view text) {
  const json doc = TRY(strict_json::parse(text));
  if (!doc.is_object()) return std::unexpected(fmt::format("invalid type: expected {}", MANIFEST_SHAPE));

  NodeRuntimeManifest manifest;
  manifest.version = TRY(required_string(doc, "version", MANIFEST_SHAPE));
  auto platforms = doc.find("platforms");
  if (platforms == doc.end())
    return std::unexpected(fmt::format("missing field `platforms` of {}", MANIFEST_SHAPE));
  if (!platforms->is_object())
    return std::unexpected(fmt::format("invalid type for `platforms`: expected a map in {}", MANIFEST_SHAPE));
  // Keys that are not looked up here are ignored, and an empty map passes, so a caller has to
  // check that its platform is present.
  for (const auto& [key, entry] : platforms->items()) {
    if (!entry.is_object()) return std::unexpected(fmt::format("invalid type: expected {}", PLATFORM_SHAPE));
    NodeRuntimePlatform platform;
    // The pairs point into the local `platform`, so all three fields must be filled before it is
    // moved into the map.
    for (auto [field, into] : {std::pair{"archive", &platform.archive}, std::pair{"sha256", &platform.sha256},
                               std::pair{"executable", &platform.executable}}) {
      *into = TRY(required_string(entry, field, PLATFORM_SHAPE));
    }
    manifest.platforms.emplace(key, std::move(platform));
  }
  return manifest;
}

namespace {
#ifdef TOVRANE_TEST_BUILD
panic_guard::Mutex<std::optional<NodeRuntimeManifest>> TEST_OVERRIDE;

// The manifest a test set, if any. Each one is kept for the rest of the process, so references
// handed out stay valid.
const NodeRuntimeManifest* test_manifest() {
  static std::vector<std::unique_ptr<NodeRuntimeManifest>> kept;
  auto guard = panic_guard::lock_recovered(TEST_OVERRIDE, "read runtime manifest override");
  if (!*guard) return nullptr;
  // Growing the vector moves only the pointers, so earlier manifests keep their addresses. The
  // guard, still held here, protects `kept` as well.
  kept.push_back(std::make_unique<NodeRuntimeManifest>(**guard));
  return kept.back().get();
}
#else
const NodeRuntimeManifest* test_manifest() {
  return nullptr;
}
#endif
}  // namespace

namespace node_runtime_manifest {

std::string_view embedded_text() {
  return EMBEDDED(tovrane_node_runtime_manifest);
}

const NodeRuntimeManifest& get() {
  // Asked on each call and before the static below, so an override takes effect at the next call
  // even when the embedded manifest has been parsed already.
  if (const auto* set_by_test = test_manifest()) return *set_by_test;
  static const NodeRuntimeManifest MANIFEST = [] {
    auto parsed = parse_node_runtime_manifest(embedded_text());
    if (!parsed) panic_guard::panic("node-runtime-manifest.json must parse: " + parsed.error());
    return *parsed;
  }();
  return MANIFEST;
}

}  // namespace node_runtime_manifest

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_runtime_manifest(std::optional<NodeRuntimeManifest> manifest) {
  *panic_guard::lock_recovered(TEST_OVERRIDE, "set runtime manifest override") = std::move(manifest);
}
}  // namespace testing
#endif

}  // namespace node
