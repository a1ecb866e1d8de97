// Launch of the local web server for one Node.js candidate: the child's search path and
// environment, the credentials object on its standard input, its standard output to the
// start-up log and its standard error to a private capture file; then the slot, the monitor
// and the database preflight.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/db_upgrade.hpp"
#include "base/panic_guard.hpp"
#include "base/process.hpp"

namespace node {

inline constexpr std::uint16_t SERVER_PORT = 3415;
inline constexpr std::string_view DEPLOYMENT_MODE_WORD = "webview";
inline constexpr std::string_view CLOUD_API_URL_INTL = "https://app.tovrane.com";
inline constexpr std::string_view CLOUD_API_URL_CN = "https://app.tovrane.cn";
inline constexpr std::string_view CLOUD_API_URL_DEV = "http://localhost:3516";
inline constexpr std::string_view LLM_GATEWAY_BASE_URL = "https://openrouter.ai/api/v1";

struct LaunchInputs {
  std::string node_path;
  std::filesystem::path server_script;   // <standalone>/apps/web/server.js
  std::filesystem::path standalone_dir;  // <resource folder>/_up_/.next/standalone
  std::filesystem::path resource_dir;    // where the shipped server settings live
  std::string database_path;
  std::string home;
  std::string search_path;
  std::string user;
  std::string shell;
  std::string agent_temp_dir;
  std::shared_ptr<DbUpgrade> upgrade;
};

// Starts the child (does not wait for the server): its process id, which is also the id of the
// process group it leads; a failure text otherwise.
std::expected<pid_t, std::string> try_start_nextjs(const LaunchInputs& inputs);

// The child's search path: the runtime's folder in front of the given one unless it is there.
std::string compose_search_path(const std::string& node_path, const std::string& search_path);

// The child's environment: ours with the launch variables set over it, in order.
process::Environment launch_environment(const LaunchInputs& inputs);

// The environment pairs of the browser launch broker for a home folder, or its error text.
using BrowserEnvironmentProvider =
    std::function<std::expected<std::vector<std::pair<std::string, std::string>>, std::string>(
        const std::string& home)>;
// Registered by the broker's module; without one no broker variables are set.
void set_browser_environment_provider(BrowserEnvironmentProvider provider);

// Creates the folder (and parents), refuses anything but a real folder of our own user, sets
// mode 0700.
std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& dir);

// Standard-error capture files: <data folder>/logs/node_stderr_{pid}_{seq}.log.
extern std::atomic<std::uint64_t> node_stderr_seq;
extern panic_guard::Mutex<std::optional<std::string>> LAST_FAILED_STARTUP_STDERR;
void remove_captured_stderr(const std::optional<std::filesystem::path>& path);
std::string read_trimmed_captured_stderr(const std::optional<std::filesystem::path>& path);
void store_captured_stderr_then_remove(const std::optional<std::filesystem::path>& path);

}  // namespace node
