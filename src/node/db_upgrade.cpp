/*
 * Runs the migration script as a child process and publishes how it ended. DbUpgrade::start
 * launches run_database_preflight on a thread of its own, at most once per object, and returns
 * without waiting; the result lands in outcome_, which callers poll through outcome(). The run
 * ends when the child exits, when waiting for it fails, when the deadline passes or when
 * preflight_stopped is set. That flag and the deadline are shared by the whole process, not held
 * per upgrade.
 */
#include "node/db_upgrade.hpp"

#include <algorithm>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/console.hpp"
#include "node/runtime.hpp"
#include "base/text.hpp"
#include "base/process.hpp"
#include "core/startup_metrics.hpp"
#include "base/threads.hpp"

namespace node {
namespace fs = std::filesystem;

// Stays 0 until a migration succeeds; failed runs leave the previous value.
std::atomic<std::uint64_t> last_db_init_ms{0};

namespace {
std::atomic<std::int64_t> database_deadline_ms{600'000};

// A poisoned lock reads as the given fallback (no recovery message: the readers poll).
template <class T, class F>
T read_or(panic_guard::Mutex<T>& m, F fallback) {
  auto [guard, poisoned] = m.lock();
  if (poisoned) return fallback();
  return *guard;
}
}  // namespace

// Nothing here clears it again, so a migration spawned after the stop is ended after its first
// wait of at most 50 ms.
std::atomic<bool> preflight_stopped{false};

// Only raises the flag and returns at once; the thread waiting on the child does the killing when
// its current slice is over.
void stop_database_preflight() {
  preflight_stopped.store(true);
}

std::chrono::milliseconds database_deadline() {
  return std::chrono::milliseconds(database_deadline_ms.load());
}

// The initializer is positional and all six fields are paths, so a changed order would still
// compile and hand Node.js the wrong files. Keep it in step with NodeLaunchPaths.
NodeLaunchPaths launch_paths(const fs::path& server_script, const fs::path& standalone_dir) {
  fs::path web = standalone_dir / "apps" / "web";
  return NodeLaunchPaths{
      path_for_node(web / "scripts" / "init-db.cjs"),
      path_for_node(web / "lib" / "db" / "migrations-sqlite"),
      path_for_node(web / "scripts" / "boot-with-secrets.js"),
      path_for_node(server_script),
      path_for_node(standalone_dir),
      path_for_node(web),
  };
}

// The constructor is private, which rules out make_shared; start() needs the object to be owned by
// a shared_ptr for shared_from_this.
std::shared_ptr<DbUpgrade> DbUpgrade::create() {
  return std::shared_ptr<DbUpgrade>(new DbUpgrade());
}

// Returns a copy made under the lock. A poisoned lock reads as pending, not as a failure.
UpgradeOutcome DbUpgrade::outcome() {
  return read_or(outcome_, [] { return UpgradeOutcome{UpgradePending{}}; });
}

// Empty until start() has found the script, so also after a launch that failed because it was
// missing.
std::optional<std::chrono::steady_clock::time_point> DbUpgrade::started_at() {
  return read_or(started_at_, [] { return std::optional<std::chrono::steady_clock::time_point>{}; });
}

// The check and the write happen under one lock, so a result that is already recorded cannot be
// replaced from here.
void DbUpgrade::fail(std::string message) {
  auto [guard, poisoned] = outcome_.lock();
  if (poisoned) return;
  if (std::holds_alternative<UpgradePending>(*guard)) *guard = UpgradeFailed{std::move(message)};
}

std::expected<void, std::string> DbUpgrade::start(const std::string& node_path, const NodeLaunchPaths& paths,
                                                  const std::string& database_path, const std::string& home) {
  // Of several callers exactly one sees false and goes on. The others get success at once, even if
  // the migration is still running or has failed, and must look at outcome().
  if (started_.exchange(true)) return {};
  struct stat st {};
  if (::stat(paths.migration_script.c_str(), &st) != 0) {
    std::string message = "[sqlite-migration] Database migration script is missing; server startup stopped";
    // Recorded as well as returned: the other candidates sharing this object learn of it only
    // through outcome().
    fail(message);
    return std::unexpected(message);
  }
  console::out("🔄 Initializing database...");
  startup_metrics::record_stage("database_preflight", "started");
  *started_at_.lock().guard = std::chrono::steady_clock::now();

  // Keeps the object alive until the thread is done, even if every other owner has let go. The
  // strings and paths are captured by copy because the references end with this call.
  auto self = shared_from_this();
  auto spawned = threads::spawn_thread("db-preflight", [self, node_path, paths, database_path, home] {
    auto result = run_database_preflight(node_path, paths, database_path, home);
    // Locked only after the migration has ended, so pollers are not blocked while it runs.
    auto [guard, poisoned] = self->outcome_.lock();
    if (result)
      *guard = UpgradeSucceeded{};
    else
      *guard = UpgradeFailed{result.error()};
  });
  if (!spawned) {
    std::string message = fmt::format(
        "[sqlite-migration] Failed to run database migration; server startup stopped: {}", spawned.error());
    // Without a thread nobody else would set the outcome, and pollers would see it pending
    // forever.
    fail(message);
    return std::unexpected(message);
  }
  return {};
}

// Blocks its caller until the child has exited or been ended; only a successful exit gives a
// value.
std::expected<void, std::string> run_database_preflight(const std::string& node_path,
                                                        const NodeLaunchPaths& paths,
                                                        const std::string& database_path,
                                                        const std::string& home) {
  auto started = std::chrono::steady_clock::now();
  process::SpawnOptions opts;
  opts.program = node_path;
  opts.args = {paths.migration_script.string()};
  auto env = process::Environment::inherit();
  env.set("DESKTOP_DB_PATH", database_path);
  env.set("DESKTOP_MIGRATIONS_DIR", text::lossy_utf8(paths.migrations_dir.string()));
  env.set("HOME", home);
  opts.env = std::move(env);
  opts.cwd = paths.standalone_dir.string();
  opts.new_process_group = true;  // so a migration that never ends can be stopped whole
  opts.die_with_parent = true;    // and one that outlives the program cannot hold the database

  auto child = process::spawn(opts);
  if (!child) {
    startup_metrics::record_stage("database_preflight", "failed");
    return std::unexpected(
        fmt::format("Failed to run database migration; server startup stopped: {}", child.error()));
  }
  // Read once, so the error text names the limit that was really applied even if the setting
  // changes meanwhile.
  auto deadline = database_deadline();
  // Waits in short slices so that a quitting program can end the migration too.
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::expected<std::optional<process::ExitStatus>, std::string> status;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // With 600 s left this waits 50 ms, with 20 ms left 20 ms; a negative remainder becomes 0 and
    // just checks the child.
    status = child->wait_for(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(50)));
    // status has three states: an error, an empty optional while the child still runs, or its exit
    // status.
    if (!status || *status || preflight_stopped.load() || std::chrono::steady_clock::now() >= until) break;
  }
  // Only a child that is still running is ended. If it exited in the same slice in which the stop
  // was raised, its real exit status counts.
  if (status && !*status) {
    (void)child->end({});
    startup_metrics::record_stage("database_preflight", "failed");
    // Asked first, so a stop that coincides with the deadline is reported as quitting.
    if (preflight_stopped.load())
      return std::unexpected(std::string(
          "[sqlite-migration] Database upgrade was stopped because the app is quitting; server startup stopped."));
    return std::unexpected(
        fmt::format("[sqlite-migration] Database upgrade did not finish within {}s; server startup stopped.",
                    std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
  }
  if (!status) {
    startup_metrics::record_stage("database_preflight", "failed");
    return std::unexpected(
        fmt::format("Failed to run database migration; server startup stopped: {}", status.error()));
  }
  const process::ExitStatus& exit = **status;
  startup_metrics::record_stage("database_preflight", exit.success() ? "completed" : "failed");
  if (exit.success()) {
    // Counted from before the spawn, so the time to launch Node.js is included.
    auto elapsed = std::chrono::steady_clock::now() - started;
    console::out("✅ Database initialized successfully (took {})", text::format_duration(elapsed));
    last_db_init_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return {};
  }
  if (exit.code() == 75)
    return std::unexpected(std::string(
        "[sqlite-migration] Database upgrade failed; startup stopped. The upgrade was rolled back, so the database is unchanged. The migration log has the details."));
  return std::unexpected(fmt::format(
      "Database migration failed ({}); server startup stopped. The database was not changed. See the migration log for details.",
      exit.describe()));
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Affects runs that have not yet read their deadline; one already waiting keeps its own.
void set_database_deadline(std::chrono::milliseconds deadline) {
  database_deadline_ms = deadline.count();
}
}  // namespace testing
#endif

}  // namespace node
