#include "node/download.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/console.hpp"
#include "node/archive_fetch.hpp"
#include "node/manifest.hpp"
#include "base/environment.hpp"
#include "node/status.hpp"
#include "base/panic_guard.hpp"
#include "base/process.hpp"
#include "base/temp_folders.hpp"
#include "core/storage.hpp"
#include "common/scope_exit.hpp"

namespace node {
namespace fs = std::filesystem;

namespace {

panic_guard::Mutex<DownloadTimings> TIMINGS;

// Reports a failure the way every failing step does and yields it.
NodeLookup fail(const std::string& message) {
  console::err("❌ {}", message);
  return NodeLookup::failed(message);
}

}  // namespace

DownloadTimings download_timings() {
  return *panic_guard::lock_recovered(TIMINGS, "read download timings");
}

std::string node_archive_name() {
  return fmt::format("node-v{}-{}.tar.gz", PINNED_NODE_VERSION, RUNTIME_PLATFORM);
}

std::string node_download_url() {
  auto archive = node_archive_name();
  if (auto base = environment::optional_nonempty_env("NODEJS_DIST_BASE_URL")) {
    std::string b = *base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return fmt::format("{}/{}", b, archive);
  }
  return fmt::format("{}/dist/v{}/{}", NODE_DIST_ORIGIN, PINNED_NODE_VERSION, archive);
}

NodeLookup download_and_install_node(const std::string& home) {
  downloading_node = true;
  const sys::ScopeExit downloading([] { downloading_node = false; });  // on every way out
  emit_server_status_event("downloading");

  fs::path install_dir = storage::sidecar_app_root(home) / "node";
  fs::path executable = install_dir / "bin" / "node";
  std::error_code ec;

  struct stat st {};
  if (::stat(executable.c_str(), &st) == 0) {
    if (is_node_version_valid(executable.string())) return NodeLookup(executable.string());
    console::out("⚠️  Downloaded Node.js at {} is below v{}; removing it before installing v{}",
                 executable.string(), PINNED_NODE_VERSION, PINNED_NODE_VERSION);
    fs::remove_all(install_dir, ec);
    if (ec) {
      console::err("❌ Failed to remove outdated Node.js at {}: {}", install_dir.string(), ec.message());
      return fail(fmt::format("Failed to replace outdated Node.js at {}. Remove that directory and retry.",
                              install_dir.string()));
    }
  }

  const std::string url = node_download_url();
  const auto timings = download_timings();

  // The archive goes into a folder of our own, never a guessable name in the shared temp folder.
  // The folder goes with this function, at exit (remove_download_folders) or, after a run that
  // was killed, at the next start.
  auto temp = temp_folders::LockedFolder::create(DOWNLOAD_FOLDER_PREFIX);
  if (!temp) return fail(fmt::format("Failed to create archive file: {}", temp.error()));
  const fs::path archive = temp->path() / node_archive_name();

  auto fetched = fetch_archive(url, archive, timings);
  if (!fetched) return fail(fetched.error());
  const std::string& digest = *fetched;

  // Downloaded code runs only when it is the archive the manifest names.
  const auto& manifest = node_runtime_manifest::get();
  auto entry = manifest.platforms.find(std::string(RUNTIME_PLATFORM));
  if (entry == manifest.platforms.end()) {
    // The archive would go with its folder anyway; a refused one goes at once.
    fs::remove(archive, ec);
    return fail(fmt::format(
        "Refusing to install Node.js: the runtime manifest has no {} entry, so the archive cannot be verified.",
        RUNTIME_PLATFORM));
  }
  if (digest != entry->second.sha256) {
    fs::remove(archive, ec);
    return fail(fmt::format(
        "Refusing to install Node.js: the downloaded archive {} has SHA-256 {} but the runtime manifest expects {}. The file was deleted; nothing was installed.",
        node_archive_name(), digest, entry->second.sha256));
  }

  // The install folder appears only for an archive that passed the check: a refused or failed
  // download leaves no empty runtime folder behind.
  fs::create_directories(install_dir / "bin", ec);
  if (ec) {
    console::err("❌ Failed to create node install directory: {}", ec.message());
    return {};
  }

  console::out("📦 Extracting Node.js...");
  process::SpawnOptions tar;
  tar.program = "tar";
  tar.args = {"-xzf", archive.string(), "-C", install_dir.string(), "--strip-components=1"};
  tar.in = process::Stdio::inherit;
  bool unpacked = false;
  if (auto child = process::spawn(tar)) {
    auto status = child->wait_for(timings.unpack);
    if (status && *status) {
      unpacked = (*status)->success();
    } else {
      (void)child->end({});
    }
  }
  fs::remove(archive, ec);
  if (!unpacked) return fail("Failed to extract Node.js archive. Please check disk space and permissions.");

  console::out("✅ Node.js installed successfully");
  return NodeLookup(executable.string());
}

void remove_download_folders() {
  temp_folders::remove_own(DOWNLOAD_FOLDER_PREFIX);
}

std::size_t remove_leftover_download_folders() {
  return temp_folders::remove_leftovers(DOWNLOAD_FOLDER_PREFIX);
}

NodeSource downloaded_node_source(std::string home) {
  return {"downloaded", [home = std::move(home)] { return download_and_install_node(home); }};
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_download_timings(DownloadTimings timings) {
  *panic_guard::lock_recovered(TIMINGS, "set download timings") = timings;
}
}  // namespace testing
#endif

}  // namespace node
