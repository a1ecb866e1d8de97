// End to end on a real Node.js 22: the stand-in web server launched by try_start_nextjs sees
// exactly the launch environment, reads the credentials object to end-of-file with nothing
// after it, holds only descriptors 0-2 of ours, leads its own process group, answers /ping,
// and the migration preflight runs beside it. A crash after it answered is seen by the monitor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/storage.hpp"
#include "node/credentials.hpp"
#include "node/launch.hpp"
#include "node/port_cleanup.hpp"
#include "node/process_slot.hpp"
#include "node/process_tree.hpp"
#include "node/status.hpp"
#include "node/supervisor.hpp"
#include "common/unique_fd.hpp"
#include "support.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::wait_until;

class E2eLaunch : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path report = dir.path() / "report.json";
  fs::path log = dir.path() / "requests.log";
  fs::path control = dir.path() / "control.json";
  fs::path resources;
  std::optional<test_support::ScopedEnv> env_home, env_report, env_log, env_control;

  void SetUp() override {
    fs::create_directories(home);
    resources = nodetest::make_resources(dir.path());
    nodetest::write_file(control, "{}");
    env_home.emplace("HOME", home.c_str());
    env_report.emplace("TOVRANE_STANDIN_REPORT", report.c_str());
    env_log.emplace("TOVRANE_STANDIN_LOG", log.c_str());
    env_control.emplace("TOVRANE_STANDIN_CONTROL", control.c_str());
    node::testing::set_monitor_interval(100ms);
    port_cleanup::cleanup_port(node::SERVER_PORT);
  }

  void TearDown() override {
    stop_server();
    // Whatever still listens (a server the monitor let go of) must not outlive the test.
    port_cleanup::cleanup_port(node::SERVER_PORT);
    // Nor a migration still running beside it: logging into the folder as it is removed, it
    // would keep the folder.
    test_support::end_processes_with_variable("TOVRANE_STANDIN_LOG", log.string());
    node::testing::set_monitor_interval(1000ms);
  }

  node::LaunchInputs inputs(const fs::path& node_path) {
    node::LaunchInputs in;
    in.node_path = node_path.string();
    in.standalone_dir = resources / "_up_" / ".next" / "standalone";
    in.server_script = in.standalone_dir / "apps" / "web" / "server.js";
    in.resource_dir = nodetest::source_dir() / "resources";
    in.database_path = (storage::get_data_dir() / "data.db").string();
    in.home = home.string();
    in.search_path = "/usr/bin:/bin";
    in.user = "tester";
    in.shell = "/bin/sh";
    in.agent_temp_dir = (home / ".cache" / "tovrane-tmp").string();
    in.upgrade = node::DbUpgrade::create();
    return in;
  }

  static bool ping() {
    httplib::Client client("127.0.0.1", node::SERVER_PORT);
    client.set_connection_timeout(1, 0);
    auto res = client.Get("/ping");
    return res && res->status == 200;
  }

  static void stop_server() {
    std::optional<node::ServerChild> server;
    {
      auto slot = panic_guard::lock_recovered(*node::nodejs_process(), "test stop");
      server = std::move(*slot);
      *slot = std::nullopt;
    }
    if (!server) return;
    (void)server->process.end({});
  }
};

TEST_F(E2eLaunch, TheServerGetsExactlyTheSpecifiedHandOver) {
  auto node_path = nodetest::real_node();
  for (const char* region : {"intl", "cn"}) {
    SCOPED_TRACE(region);
    test_support::ScopedEnv region_env("TOVRANE_REGION", region);
    test_support::ScopedEnv zelmory("ZELMORY_HOME", nullptr);
    fs::remove(report);
    // A descriptor of ours without close-on-exec must not reach the child.
    fs::path marker = dir.path() / "leak-marker";
    sys::UniqueFd leaked(::open(marker.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(leaked);

    auto in = inputs(node_path);
    auto expected_env = node::launch_environment(in);
    auto launched = node::try_start_nextjs(in);
    leaked.reset();
    ASSERT_TRUE(launched) << launched.error();
    ASSERT_TRUE(wait_until([&] { return fs::exists(report) && fs::file_size(report) > 0 && ping(); }));

    auto seen = json::parse(nodetest::read_file(report));
    // The environment, exactly: every variable, no more, no fewer, and the mark of this launch's
    // tree, this process's id and a token of 32 hexadecimal digits, which the slot's server keeps
    // too.
    json expected = json::object();
    for (const auto& [k, v] : expected_env.entries()) expected[k] = v;
    const std::string token = seen["env"].value(node::SERVER_TREE_MARK_NAME, "");
    const std::string launcher = fmt::format("{}-", ::getpid());
    ASSERT_TRUE(token.starts_with(launcher)) << token;
    EXPECT_EQ(token.size(), launcher.size() + 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", launcher.size()), std::string::npos) << token;
    {
      auto slot = panic_guard::lock_recovered(*node::nodejs_process(), "test look");
      ASSERT_TRUE(*slot);
      EXPECT_EQ((*slot)->tree_mark, fmt::format("{}={}", node::SERVER_TREE_MARK_NAME, token));
    }
    expected[node::SERVER_TREE_MARK_NAME] = token;
    EXPECT_EQ(seen["env"], expected);
    EXPECT_EQ(seen["env"]["TOVRANE_REGION"], region);
    EXPECT_EQ(seen["env"]["LLM_EMBEDDING_MODEL"],
              std::string(region) == "cn" ? "text-embedding-v3" : "qwen/qwen3-embedding-4b");
    EXPECT_EQ(seen["env"].contains("ZELMORY_HOME"), std::string(region) == "cn");
    EXPECT_EQ(seen["env"]["PORT"], "3415");
    EXPECT_EQ(seen["env"]["PATH"], node_path.parent_path().string() + ":/usr/bin:/bin");
    for (auto name : node::CREDENTIAL_NAMES) EXPECT_FALSE(seen["env"].contains(std::string(name)));

    // The credentials object and nothing after it: the boot script read to end-of-file.
    auto stdin_bytes = node::base64_decode(seen["stdinBase64"].get<std::string>());
    ASSERT_TRUE(stdin_bytes);
    std::string object = node::credentials_object(
        node::load_stored_credentials(in.resource_dir, storage::sidecar_app_root(in.home)));
    EXPECT_EQ(*stdin_bytes, object);
    EXPECT_EQ(json::parse(object).size(), 8u);

    // Arguments, folder and process group.
    EXPECT_EQ(seen["argv"],
              json::array({(in.standalone_dir / "apps/web/scripts/boot-with-secrets.js").string(),
                           in.server_script.string()}));
    EXPECT_EQ(seen["cwd"], fs::canonical(in.standalone_dir).string());
    EXPECT_EQ(seen["pgid"], seen["pid"]);

    // Descriptors: 0 is our pipe, 2 the private capture file, nothing else of ours.
    fs::path logs = storage::get_data_dir() / "logs";
    for (const auto& fd : seen["fds"]) {
      std::string target = fd["target"];
      EXPECT_NE(target, marker.string());
      int number = fd["fd"].get<int>();
      if (number == 0) {
        EXPECT_TRUE(target.starts_with("pipe:")) << target;
      } else if (number == 2) {
        EXPECT_TRUE(target.starts_with((logs / "node_stderr_").string())) << target;
      } else if (number > 2) {
        EXPECT_EQ(target.find(dir.path().string()), std::string::npos) << target;
      }
    }

    // The migration ran with the same runtime beside the boot and succeeded.
    ASSERT_TRUE(
        wait_until([&] { return std::holds_alternative<node::UpgradeSucceeded>(in.upgrade->outcome()); }));
    EXPECT_TRUE(fs::exists(in.database_path + ".migrations.json"));
    stop_server();
  }
}

TEST_F(E2eLaunch, ALinkedLogsFolderMeansNoCaptureButTheServerStarts) {
  fs::path logs = storage::get_data_dir() / "logs";
  fs::create_directories(logs.parent_path());
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", logs);
  std::expected<pid_t, std::string> launched;
  auto out = unit::capture([&] { launched = node::try_start_nextjs(inputs(nodetest::real_node())); });
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_NE(out.err.find("⚠️  Failed to create stderr capture file (" + logs.string() +
                         " is not a real directory); sidecar will start without stderr capture."),
            std::string::npos)
      << out.err;
  EXPECT_EQ(out.out.find("📄 Capturing stderr to:"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return fs::exists(report) && fs::file_size(report) > 0 && ping(); }));
  auto seen = json::parse(nodetest::read_file(report));
  for (const auto& fd : seen["fds"]) {
    if (fd["fd"] == 2) {
      EXPECT_EQ(fd["target"], "/dev/null");
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST_F(E2eLaunch, AServerThatCrashesAfterAnsweringIsReported) {
  nodetest::write_file(
      control, R"({"crashAfterMs":2500,"crashExitCode":3,"stderrLines":["first problem","second problem"]})");
  std::vector<json> events;
  node::testing::set_event_sink([&](const std::string&, const json& payload) { events.push_back(payload); });
  auto launched = node::try_start_nextjs(inputs(nodetest::real_node()));
  ASSERT_TRUE(launched) << launched.error();
  ASSERT_TRUE(wait_until(ping));
  node::nextjs_started = true;
  ASSERT_TRUE(wait_until([] { return !node::nextjs_started.load(); }));
  ASSERT_TRUE(
      wait_until([] { return panic_guard::lock_recovered(node::NODEJS_STDERR, "read")->has_value(); }));
  EXPECT_EQ(*panic_guard::lock_recovered(node::NODEJS_EXIT_CODE, "read"), 3);
  EXPECT_EQ(**panic_guard::lock_recovered(node::NODEJS_STDERR, "read"), "first problem\nsecond problem");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "crashed");
  EXPECT_EQ(events.back()["error_message"], "Server crashed with exit code: 3");
  node::testing::set_event_sink(nullptr);
  node::testing::reset_status();
}

// A stop that takes a starting server's child (the exit clean-up does) ends that try at once,
// with a failure that also ends the whole start: nothing is left to answer, and the slot is no
// longer the try's to clean up.
TEST_F(E2eLaunch, ATryWhoseChildIsStoppedEndsAtOnce) {
  nodetest::write_file(control, R"({"listenDelayMs":600000})");
  node::testing::set_http_deadline(600s);
  auto launch = inputs(nodetest::real_node());
  node::StartInputs in;
  in.resource_dir = launch.resource_dir;
  in.home = launch.home;
  in.server_script = launch.server_script;
  in.standalone = launch.standalone_dir;
  in.db_path = launch.database_path;
  in.search_path = launch.search_path;
  in.user = launch.user;
  in.shell = launch.shell;
  in.agent_tmp = launch.agent_temp_dir;
  auto tried = std::async(std::launch::async, [&] {
    return node::try_candidate(in, launch.upgrade, "bundled", launch.node_path);
  });
  ASSERT_TRUE(wait_until([] { return node::lock_node_process("test look")->has_value(); }));
  node::cleanup_nodejs_process();
  const bool ended = tried.wait_for(60s) == std::future_status::ready;
  node::testing::set_http_deadline(60s);
  ASSERT_TRUE(ended) << "the try still waits for a server nobody runs";
  auto outcome = tried.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "bundled Node.js server was stopped before it answered");
  EXPECT_TRUE(node::ends_every_try(outcome.error()));
}

}  // namespace
