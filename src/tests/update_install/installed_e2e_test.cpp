// The program installed with `cmake --install` into a temporary prefix and started from there
// with no variable naming the build: it finds its resources and web extension, installs a
// signed update image over its own install folder from a page's `finish_update_download`, and
// `restart_for_update` ends it and starts the installed program anew; an installed program that
// cannot be executed leaves the relaunch-error record that the next run reads once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "support.hpp"
#include "support/program_run.hpp"

namespace {
using namespace install_test;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::ProgramRun;

// The page asks for the install; after a successful one it asks for the relaunch. Every answer
// is posted to the stand-in server, whose request log the test reads.
constexpr const char* INSTALLING_PAGE =
    "(async () => {"
    "  const I = window.__DESKTOP_INTERNALS__;"
    "  let answer;"
    "  try { answer = {resolved: await I.invoke('finish_update_download', {})}; }"
    "  catch (e) { answer = {rejected: e}; }"
    "  await fetch('/install-result', {method: 'POST', body: JSON.stringify(answer)});"
    "  if (answer.resolved && answer.resolved.auto_installed) I.invoke('restart_for_update', {});"
    "})();";

// Live processes (not zombies, which have no environment left) whose executable is `exe` and
// whose HOME is `home`.
std::vector<pid_t> processes_of(const fs::path& exe, const std::string& home) {
  std::vector<pid_t> pids;
  for (pid_t pid : test_support::processes_with_home(home)) {
    std::error_code ec;
    if (fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec) == exe && !ec)
      pids.push_back(pid);
  }
  return pids;
}

class InstalledProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_root_ = new TempDir();
    const fs::path installed = prefix_root_->path() / "opt/tovrane";
    auto command = fmt::format("cmake --install '{}' --prefix '{}' >/dev/null", binary_dir().string(),
                               installed.string());
    ASSERT_EQ(run_shell(command), 0) << command;
    // The local web server is not part of this project: its stand-in goes where the real one
    // is installed, and the test's Node.js runtime beside it.
    const fs::path resources = installed / "share/com.tovrane.app";
    command = fmt::format("bash -c 'source \"{}\" && stage_stand_in_server \"{}\"'",
                          (source_dir() / "scripts/run.d/node-runtime.bash").string(), resources.string());
    ASSERT_EQ(run_shell(command), 0) << command;
    if (fs::exists(binary_dir() / "node-runtime/bin/node"))
      fs::create_directory_symlink(binary_dir() / "node-runtime", resources / "runtime");
  }
  static void TearDownTestSuite() {
    delete prefix_root_;
    prefix_root_ = nullptr;
  }

  void SetUp() override {
    root_ = dir_.path();
    home_ = (root_ / "home").string();
    fs::create_directories(home_);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directories(root_ / "tmp");
    write_text(root_ / "fake-bin/xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$FAKE_LOG_DIR/xdg-open.args\"\n", fs::perms(0755));
    image_ = root_ / "home/.tovrane/data/updates/Tovrane_0.6.18_linux_amd64.squashfs";
    fs::create_directories(image_.parent_path());
  }
  void TearDown() override {
    // Whatever this test's programs left running (the relaunched program, its web processes, the
    // servers and what they started), gone before the test's folder goes.
    test_support::end_processes_with_variable("HOME", home_);
  }

  static fs::path installed() { return prefix_root_->path() / "opt/tovrane"; }

  // An image of the installed tree with `change` applied to the copy, signed, with a resume
  // record beside it.
  template <class F>
  void make_update_image(F change) {
    const fs::path tree = root_ / "new-tree";
    fs::copy(installed(), tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    change(tree);
    make_image(tree, "tovrane", image_, root_);
    fs::remove_all(tree);
    write_text(fs::path(image_.string() + ".resume.json"), "{}", fs::perms(0600));
  }

  // Starts the installed program with a private home and the page above.
  ProgramRun start() const {
    const char* path = std::getenv("PATH");
    return ProgramRun(
        {.env = {{"TOVRANE_SOURCE_DIR", ""},
                 {"TOVRANE_BINARY_DIR", ""},
                 {"TOVRANE_LOG", ""},
                 {"TMPDIR", (root_ / "tmp").string()},
                 {"PATH", (root_ / "fake-bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"FAKE_LOG_DIR", root_.string()},
                 {"TOVRANE_TEST_COMPLETED_DOWNLOAD", image_.string()}},
         .stand_in = json{{"pageScript", INSTALLING_PAGE}},
         .home = home_,
         .runtime = root_ / "run",
         .program = installed() / "bin/tovrane"});
  }

  // The answers the page posted, in order.
  static std::vector<json> install_results(const ProgramRun& run) {
    std::vector<json> results;
    std::istringstream in(read_text(run.requests_path()));
    for (std::string line; std::getline(in, line);) {
      auto record = json::parse(line, nullptr, false);
      if (record.is_discarded() || record.value("path", "") != "/install-result") continue;
      results.push_back(json::parse(record.value("body", ""), nullptr, false));
    }
    return results;
  }

  static TempDir* prefix_root_;
  TempDir dir_;
  fs::path root_, image_;
  std::string home_;
};

TempDir* InstalledProgram::prefix_root_ = nullptr;

TEST_F(InstalledProgram, ShipsThePolkitActionOfItsCopier) {
  const fs::path action = installed() / "share/polkit-1/actions/com.tovrane.app.apply-update.policy";
  ASSERT_EQ(run_shell(fmt::format("xmllint --noout '{}'", action.string())), 0);
  const std::string text = read_text(action);
  EXPECT_NE(text.find("<action id=\"com.tovrane.app.apply-update\">"), std::string::npos) << text;
  EXPECT_NE(text.find("<allow_active>auth_admin</allow_active>"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("<annotate key=\"org.freedesktop.policykit.exec.path\">{}</annotate>",
                                  (installed() / "bin/tovrane-apply-update").string())),
            std::string::npos)
      << text;
}

TEST_F(InstalledProgram, InstallsASignedImageOverItselfAndRelaunchesTheNewVersion) {
  EXPECT_EQ(read_text(installed() / "share/com.tovrane.app/VERSION"), "0.6.17\n") << "the version record";
  make_update_image(
      [](const fs::path& tree) { write_text(tree / "share/com.tovrane.app/VERSION", "0.6.18\n"); });
  auto first = start();
  ASSERT_TRUE(wait_until([&] { return !install_results(first).empty(); })) << first.out() << first.err();
  auto answer = install_results(first).front();
  EXPECT_EQ(
      answer,
      json::parse(R"({"resolved":{"auto_installed":true,"message":"Update installed, restarting..."}})"))
      << first.err();
  EXPECT_EQ(read_text(installed() / "share/com.tovrane.app/VERSION"), "0.6.18\n");
  EXPECT_FALSE(fs::exists(image_));
  EXPECT_FALSE(fs::exists(image_.string() + ".resume.json"));
  EXPECT_FALSE(fs::exists(image_.string() + ".sig"));
  EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "the unpacked image is left over";
  EXPECT_FALSE(fs::exists(root_ / "xdg-open.args"));

  auto status = first.wait_exit(60s);
  ASSERT_TRUE(status) << "the program did not exit after restart_for_update\n" << first.out() << first.err();
  EXPECT_EQ(status->code(), 0) << status->describe();
  EXPECT_NE(first.out().find("🔄 Relaunch requested\n"), std::string::npos) << first.out();

  // The new process of the installed program runs, shows its pages, and finds nothing to install.
  ASSERT_TRUE(wait_until([&] { return install_results(first).size() >= 2; })) << first.out() << first.err();
  EXPECT_EQ(install_results(first)[1], json({{"rejected", "Downloaded file not found: " + image_.string()}}));
  auto relaunched = processes_of(installed() / "bin/tovrane", home_);
  ASSERT_EQ(relaunched.size(), 1u);
  EXPECT_NE(relaunched.front(), first.pid());
  ::kill(relaunched.front(), SIGTERM);
  EXPECT_TRUE(wait_until([&] { return processes_of(installed() / "bin/tovrane", home_).empty(); }));
}

TEST_F(InstalledProgram, AnUnexecutableInstalledProgramLeavesARecordThatTheNextRunReadsOnce) {
  // Newer than the installed tree too, which the test above may have brought to 0.6.18.
  make_update_image([](const fs::path& tree) {
    write_text(tree / "share/com.tovrane.app/VERSION", "0.6.19\n");
    fs::permissions(tree / "bin/tovrane", fs::perms(0644));
  });
  auto first = start();
  ASSERT_TRUE(wait_until([&] { return !install_results(first).empty(); })) << first.out() << first.err();
  EXPECT_EQ(install_results(first).front()["resolved"]["auto_installed"], true)
      << install_results(first).front();
  auto status = first.wait_exit(60s);
  ASSERT_TRUE(status) << first.out() << first.err();
  EXPECT_EQ(status->code(), 0);
  EXPECT_NE(first.err().find("⚠️  Relaunch failed: "), std::string::npos) << first.err();
  const fs::path record = fs::path(home_) / ".tovrane/data/update_relaunch_error.json";
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(processes_of(installed() / "bin/tovrane", home_).empty());

  // The next run (the command driver, with the same home) reads the record once.
  fs::permissions(installed() / "bin/tovrane", fs::perms(0755));
  process::SpawnOptions options;
  options.program = (binary_dir() / "src/tests/tovrane-invoke").string();
  options.args = {"--calls", R"([["consume_relaunch_error", {}], ["consume_relaunch_error", {}]])"};
  auto env = process::Environment::inherit();
  env.set("HOME", home_);
  env.set("XDG_RUNTIME_DIR", (root_ / "run").string());
  options.env = env;
  auto ran = process::run(options, 60s);
  ASSERT_TRUE(ran) << ran.error();
  std::vector<json> lines;
  std::istringstream in(ran->out);
  for (std::string line; std::getline(in, line);) {
    auto parsed = json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.contains("name")) lines.push_back(parsed);
  }
  ASSERT_EQ(lines.size(), 2u) << ran->out << ran->err;
  const auto& stored = lines[0]["resolved"];
  ASSERT_TRUE(stored.is_object()) << lines[0];
  EXPECT_NE(stored["error"].get<std::string>().find("ermission denied"), std::string::npos) << stored;
  EXPECT_TRUE(stored["failed_at_ms"].is_number_unsigned());
  EXPECT_EQ(lines[1]["resolved"], nullptr);
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(InstalledProgram, RemovesWhatKilledInstallsLeftWhenItStarts) {
  // A hidden copy beside the install folder and an unpack folder, as installs killed on the way
  // leave them; no download waits, so nothing is installed in this run.
  const fs::path staged = installed().parent_path() / ".tovrane.update-Kl56Mn";
  write_text(staged / "bin/tovrane", "old");
  const fs::path unpacked = root_ / "tmp/tovrane_update_mount.Kl56Mn";
  write_text(unpacked / "image/tovrane/bin/tovrane", "old");
  fs::permissions(unpacked / "image", fs::perms(0555));
  auto program = start();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(staged) && !fs::exists(unpacked); }))
      << program.out() << program.err();
  ASSERT_TRUE(wait_until([&] { return !install_results(program).empty(); }))
      << program.out() << program.err();
  EXPECT_EQ(install_results(program).front(),
            json({{"rejected", "Downloaded file not found: " + image_.string()}}));
  EXPECT_TRUE(fs::exists(installed() / "bin/tovrane"));
  program.signal(SIGTERM);
  EXPECT_TRUE(program.wait_exit(60s)) << program.out() << program.err();
}

}  // namespace
