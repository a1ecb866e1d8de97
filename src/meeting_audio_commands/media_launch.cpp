// The prepared helper command: program, environment and working folder from the packaged media
// runtime, and the registry file named by its manifest.
#include "base/errno_message.hpp"
#include "meeting_audio_commands/media_launch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/private_files.hpp"
#include "shell/app.hpp"
#include "common/try.hpp"

namespace meeting_audio_commands {
namespace {

namespace fs = std::filesystem;

// Variables through which the desktop program's own library and plug-in setup could reach the
// helper; it must see only its packaged runtime.
constexpr const char* INHERITED_RUNTIME_VARIABLES[] = {
    "LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH",      "DYLD_FRAMEWORK_PATH", "DYLD_FALLBACK_LIBRARY_PATH",
    "GST_PLUGIN_PATH", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SCANNER",  "GST_REGISTRY"};

// The value ends up in a file name, so only a string of exactly 64 hex digits passes, which rules
// out separators and dots. The type check has to come first, because get_ref throws on a value
// that is not a string.
bool hex_digest(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

// Only joins paths and checks neither folder; a missing runtime shows up in media_launch, when its
// manifest cannot be opened.
MediaDirs media_dirs_in(const fs::path& resource_dir, const fs::path& cache_dir) {
  return {resource_dir / "resources" / "meeting-media", cache_dir};
}

std::expected<MediaDirs, std::string> media_dirs(const shell::AppHandle& app) {
  return media_dirs_in(app.resource_dir(), app.cache_dir());
}

std::expected<PreparedCommand, std::string> media_launch(const fs::path& runtime, const fs::path& support) {
  std::ifstream file(runtime / "manifest.json", std::ios::binary);
  if (!file)
    return std::unexpected(fmt::format("Packaged media runtime is unavailable: {}", sys::errno_message()));
  std::ostringstream text;
  // An empty manifest sets the failbit of `text` only, so it passes the bad() check on `file` and
  // is reported as a parse error below.
  text << file.rdbuf();
  if (file.bad())
    return std::unexpected(fmt::format("Packaged media runtime is unavailable: {}", sys::errno_message()));

  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The order matters: indexing a non-object by key would throw outside the try block above, and
  // indexing a missing key would insert a null.
  if (!manifest.is_object() || !manifest.contains("sourceHash") || !hex_digest(manifest["sourceHash"]))
    return std::unexpected(std::string("Invalid media runtime manifest"));
  const std::string source_hash = manifest["sourceHash"].get<std::string>();

  // Runs after the manifest checks, so an unusable runtime creates no folder, and before the
  // command is handed out, because the registry file is to be written here.
  TRY(private_files::create_private_dir(support));

  PreparedCommand prepared;
  // The digest is used as written, letter case included. A runtime with another `sourceHash` gets
  // another file name, so it never picks up a registry built for a different one.
  prepared.registry = support / fmt::format("meeting-gst-{}.bin", source_hash);
  process::SpawnOptions& command = prepared.command;
  command.program = (runtime / "bin" / "tovrane-meeting-media").string();
  process::Environment env = process::Environment::inherit();
  // Only the copy made for the helper is changed, not this process's own environment. The
  // GStreamer names cleared here are the unversioned ones; the `_1_0` forms set below take their
  // place.
  for (const char* name : INHERITED_RUNTIME_VARIABLES) env.unset(name);
  command.cwd = runtime.string();
  env.set("GST_PLUGIN_PATH_1_0", (runtime / "lib" / "gstreamer-1.0").string());
  env.set("GST_PLUGIN_SYSTEM_PATH_1_0", "");
  env.set("GST_PLUGIN_SCANNER_1_0", (runtime / "bin" / "gst-plugin-scanner").string());
  env.set("GST_REGISTRY_1_0", prepared.registry.string());
  command.env = std::move(env);
  return prepared;
}

// Nothing is cached: each call reads the manifest again and returns a command of its own, which
// the caller may extend and move away.
std::expected<PreparedCommand, std::string> media_command(const shell::AppHandle& app) {
  const auto dirs = TRY(media_dirs(app));
  return media_launch(dirs.runtime, dirs.support);
}

}  // namespace meeting_audio_commands
