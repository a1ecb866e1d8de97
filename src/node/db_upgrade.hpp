// The database migration preflight: the web server's own migration script, run with the same
// Node.js beside the server's boot. One DbUpgrade per start of the server, shared by all its
// runtime candidates; the start attempts poll its outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/panic_guard.hpp"

namespace node {

// The paths handed to Node.js for one launch.
struct NodeLaunchPaths {
  std::filesystem::path migration_script;  // <web>/scripts/init-db.cjs
  std::filesystem::path migrations_dir;    // <web>/lib/db/migrations-sqlite
  std::filesystem::path boot_script;       // <web>/scripts/boot-with-secrets.js
  std::filesystem::path server_script;     // <web>/server.js
  std::filesystem::path standalone_dir;
  std::filesystem::path web_dir;  // <standalone>/apps/web
};
NodeLaunchPaths launch_paths(const std::filesystem::path& server_script,
                             const std::filesystem::path& standalone_dir);

// The migration marker: a failure carrying it stops the whole start (no other runtime).
inline constexpr std::string_view SQLITE_MIGRATION_MARKER = "[sqlite-migration]";

struct UpgradePending {};
struct UpgradeSucceeded {};
struct UpgradeFailed {
  std::string message;
};
using UpgradeOutcome = std::variant<UpgradePending, UpgradeSucceeded, UpgradeFailed>;

// Duration of the last successful migration in this process (ms).
extern std::atomic<std::uint64_t> last_db_init_ms;

class DbUpgrade : public std::enable_shared_from_this<DbUpgrade> {
 public:
  static std::shared_ptr<DbUpgrade> create();

  // Starts the migration once per upgrade; a failure text fails the launch.
  std::expected<void, std::string> start(const std::string& node_path, const NodeLaunchPaths& paths,
                                         const std::string& database_path, const std::string& home);
  UpgradeOutcome outcome();
  std::optional<std::chrono::steady_clock::time_point> started_at();
  // Records a failure while the outcome is still pending; dropped otherwise.
  void fail(std::string message);

 private:
  DbUpgrade() = default;
  panic_guard::Mutex<UpgradeOutcome> outcome_;
  std::atomic<bool> started_{false};
  panic_guard::Mutex<std::optional<std::chrono::steady_clock::time_point>> started_at_;
};

// Runs the migration script and waits for it, at most until the migration deadline (then its
// process group is killed and the start is stopped with the marked deadline text).
std::expected<void, std::string> run_database_preflight(const std::string& node_path,
                                                        const NodeLaunchPaths& paths,
                                                        const std::string& database_path,
                                                        const std::string& home);

// Ends a running migration (its process group) within about 50 ms, and any later one at once;
// called by the exit clean-up.
extern std::atomic<bool> preflight_stopped;
void stop_database_preflight();

// How long a migration may run: 600 s.
std::chrono::milliseconds database_deadline();
#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_database_deadline(std::chrono::milliseconds deadline);
}
#endif

}  // namespace node
