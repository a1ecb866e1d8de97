// The database migration preflight on a real Node.js with the stand-in's migration script:
// exit 0, 75 and 1 give their texts, a hung migration is ended at its deadline, a missing
// script fails the launch, and one upgrade runs the migration once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "node/db_upgrade.hpp"
#include "support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own temporary directory with a resource tree, a control file and a log. A run
// writes the control JSON, starts a new upgrade and polls it until the outcome is no longer
// pending; the log then shows what the migration script recorded. The control and log paths reach
// the script through environment variables, so SetUp sets them before any upgrade starts. Runs
// within one test add to the same log.
class Preflight : public ::testing::Test {
 protected:
  // Declared first because the initialisers of control, log and db read its path, and members are
  // initialised in declaration order.
  test_support::TempDir dir;
  fs::path control = dir.path() / "control.json";
  fs::path log = dir.path() / "requests.log";
  fs::path resources;
  node::NodeLaunchPaths paths;
  std::string db = (dir.path() / "data.db").string();
  std::optional<test_support::ScopedEnv> env_control, env_log;

  void SetUp() override {
    resources = nodetest::make_resources(dir.path());
    fs::path standalone = resources / "_up_" / ".next" / "standalone";
    paths = node::launch_paths(standalone / "apps" / "web" / "server.js", standalone);
    env_control.emplace("TOVRANE_STANDIN_CONTROL", control.c_str());
    env_log.emplace("TOVRANE_STANDIN_LOG", log.c_str());
  }

  // A failed start is only noted with EXPECT, so polling still follows. If the wait gives up after
  // 20s, the caller gets the last outcome polled, which may still be pending.
  node::UpgradeOutcome run(const std::string& control_json, std::string* out = nullptr) {
    nodetest::write_file(control, control_json);
    auto upgrade = node::DbUpgrade::create();
    node::UpgradeOutcome outcome;
    auto captured = unit::capture([&] {
      auto started = upgrade->start(nodetest::real_node().string(), paths, db, dir.path().string());
      EXPECT_TRUE(started);
      EXPECT_TRUE(upgrade->started_at());
      test_support::wait_until(
          [&] {
            // Stored from inside the predicate, so the value that ends the wait is the one
            // returned.
            outcome = upgrade->outcome();
            return !std::holds_alternative<node::UpgradePending>(outcome);
          },
          20s);
    });
    if (out) *out = captured.out;
    return outcome;
  }

  std::vector<nlohmann::json> migrations() {
    std::vector<nlohmann::json> records;
    for (const auto& line : unit::lines_of(nodetest::read_file(log))) {
      auto record = nlohmann::json::parse(line);
      // The empty default skips records without an event, while a line that is not JSON throws and
      // fails the test.
      if (record.value("event", "") == "migration") records.push_back(record);
    }
    return records;
  }
};

// The placeholder text makes a comparison fail readably when the outcome is a success or still
// pending.
std::string failure(const node::UpgradeOutcome& o) {
  auto* failed = std::get_if<node::UpgradeFailed>(&o);
  return failed ? failed->message : "<not failed>";
}

TEST_F(Preflight, ExitCodesGiveTheirOutcomes) {
  // This value outlives a single upgrade, so it is zeroed first; a figure above 0 then has to come
  // from the run below.
  node::last_db_init_ms = 0;
  std::string out;
  auto ok = run(R"({"migrationExit":0})", &out);
  EXPECT_TRUE(std::holds_alternative<node::UpgradeSucceeded>(ok));
  EXPECT_NE(out.find("🔄 Initializing database...\n"), std::string::npos);
  EXPECT_NE(out.find("✅ Database initialized successfully (took "), std::string::npos);
  EXPECT_GT(node::last_db_init_ms.load(), 0u);
  // The two failing runs that follow must leave the duration of the successful one in place.
  auto kept = node::last_db_init_ms.load();

  EXPECT_EQ(
      failure(run(R"({"migrationExit":75})")),
      "[sqlite-migration] Database upgrade failed; startup stopped. The upgrade was rolled back, so the database is unchanged. The migration log has the details.");
  EXPECT_EQ(
      failure(run(R"({"migrationExit":1})")),
      "Database migration failed (exit status: 1); server startup stopped. The database was not changed. See the migration log for details.");
  EXPECT_EQ(node::last_db_init_ms.load(), kept);

  // The script ran with the database, migrations folder and home handed over, in the standalone folder.
  auto records = migrations();
  // One record for each of the three runs; the first belongs to the run that exited with 0.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["db"], db);
  EXPECT_EQ(records[0]["migrations"], paths.migrations_dir.string());
  EXPECT_EQ(records[0]["home"], dir.path().string());
  // Resolved with canonical so that a symbolic link in the temporary path causes no mismatch.
  EXPECT_EQ(records[0]["cwd"], fs::canonical(paths.standalone_dir).string());
}

TEST_F(Preflight, AHungMigrationIsEndedAtItsDeadline) {
  // Long enough for the migration to start and note itself on a busy machine.
  node::testing::set_database_deadline(15s);
  // The script would hang for 600 s, far past the 15s deadline, which itself falls 5 s inside the
  // 20s wait of run().
  auto outcome = run(R"({"migrationHangMs":600000})");
  // Put back before the assertions, since a failing ASSERT would leave the test and keep the short
  // deadline for later ones.
  node::testing::set_database_deadline(600s);
  EXPECT_EQ(failure(outcome),
            "[sqlite-migration] Database upgrade did not finish within 15s; server startup stopped.");
  auto records = migrations();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(process::pid_alive(records[0]["pid"].get<int>()));
}

TEST_F(Preflight, AMissingScriptFailsTheLaunchWithTheMarkedText) {
  auto upgrade = node::DbUpgrade::create();
  auto missing = paths;
  missing.migration_script = dir.path() / "nope.cjs";
  auto started = upgrade->start(nodetest::real_node().string(), missing, db, dir.path().string());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "[sqlite-migration] Database migration script is missing; server startup stopped");
  // The launch error is both returned by start and kept as the outcome.
  EXPECT_EQ(failure(upgrade->outcome()), started.error());
  upgrade->fail("later");  // the first failure wins
  EXPECT_EQ(failure(upgrade->outcome()), started.error());
}

TEST_F(Preflight, OneUpgradeRunsTheMigrationOnce) {
  nodetest::write_file(control, "{}");
  auto upgrade = node::DbUpgrade::create();
  (void)unit::capture([&] {
    // Inside the lambda a failing ASSERT leaves only the lambda, so the checks after it still run.
    ASSERT_TRUE(upgrade->start(nodetest::real_node().string(), paths, db, dir.path().string()));
    // A repeated start on the same object also reports success; the single log record below shows
    // that it launched nothing more.
    ASSERT_TRUE(upgrade->start(nodetest::real_node().string(), paths, db, dir.path().string()));
    test_support::wait_until(
        [&] { return !std::holds_alternative<node::UpgradePending>(upgrade->outcome()); }, 20s);
  });
  EXPECT_TRUE(std::holds_alternative<node::UpgradeSucceeded>(upgrade->outcome()));
  // A success is as final as a failure: a later fail does not replace it.
  upgrade->fail("too late");
  EXPECT_TRUE(std::holds_alternative<node::UpgradeSucceeded>(upgrade->outcome()));
  EXPECT_EQ(migrations().size(), 1u);
}

}  // namespace
