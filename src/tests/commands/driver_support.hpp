// Runs the command driver (tovrane-invoke) as a child process with a private HOME (the home of a
// UserFolders) and reads back its JSON lines (a DriverRun).
#pragma once

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driver_run.hpp"
#include "support/user_folders.hpp"

namespace driver_support {

using json = nlohmann::json;
namespace fs = std::filesystem;

using test_support::DriverRun;
using test_support::UserFolders;

inline std::string driver_path() {
  return std::string(std::getenv("TOVRANE_BINARY_DIR")) + "/src/tests/tovrane-invoke";
}

// The bound on one driver run from outside: the driver's own time limit (the hang guard, 300 s,
// unless a test sets another) is kept by its main loop, which a fault under test may block.
inline constexpr const char* DRIVER_OUTER_LIMIT_SECONDS = "360";

// Runs the driver with `args`; a run past the outer limit is killed and reported (status 124).
inline DriverRun run(const UserFolders& home, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv_s = {"timeout", "-k", "5", DRIVER_OUTER_LIMIT_SECONDS, driver_path()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<gchar*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  g_auto(GStrv) env = g_get_environ();
  env = g_environ_setenv(env, "HOME", home.home().c_str(), TRUE);
  env = g_environ_setenv(env, "NO_AT_BRIDGE", "1", TRUE);
  env = g_environ_unsetenv(env, "TOVRANE_REGION");
  env = g_environ_unsetenv(env, "XDG_CONFIG_HOME");
  env = g_environ_unsetenv(env, "XDG_DATA_HOME");
  for (const auto& kv : extra_env) {
    const auto eq = kv.find('=');
    env = g_environ_setenv(env, kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), TRUE);
  }

  DriverRun result;
  g_autofree gchar* out = nullptr;
  g_autofree gchar* err = nullptr;
  gint wait_status = 0;
  g_autoptr(GError) error = nullptr;
  const gboolean ok = g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                                   &err, &wait_status, &error);
  if (!ok) {
    ADD_FAILURE() << "cannot run the driver: " << error->message;
    return result;
  }
  result.add_output(out ? out : "");
  result.stderr_text = err ? err : "";
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  if (result.status == 124) ADD_FAILURE() << "the driver did not end in time: its main loop was blocked";
  return result;
}

// Makes `calls` ([[name, args], ...]) one after another from one page; the answers in order,
// each {"name":..,"resolved"|"rejected":..}. A driver that fails or answers fewer is reported.
inline std::vector<json> call_all(const UserFolders& home, const json& calls,
                                  std::vector<std::string> options = {},
                                  const std::vector<std::string>& extra_env = {},
                                  std::string* stdout_text = nullptr) {
  options.insert(options.begin(), {"--calls", calls.dump()});
  DriverRun r = run(home, options, extra_env);
  if (stdout_text != nullptr) *stdout_text = r.stdout_text;
  EXPECT_EQ(r.status, 0) << r.output();
  auto answers = r.with("name");
  EXPECT_EQ(answers.size(), calls.size()) << r.stdout_text;
  if (answers.size() != calls.size()) return {};
  EXPECT_EQ(r.last(), json({{"done", true}}));
  return answers;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace driver_support
