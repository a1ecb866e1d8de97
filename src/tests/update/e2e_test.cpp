// The updater in a program of its own (update-driver) against the release servers: a download
// killed with SIGKILL resumes with Range and If-Range after the next check and start; the
// token reaches the code-hosting service only, a redirect to the CDN drops it, and it shows up
// nowhere in the program's output or files.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../unit/capture.hpp"
#include "release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "update/download/download_files.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using updatetest::INSTALLER;
using updatetest::ReleaseFixture;

// The quotes belong to the tag and must return unchanged in If-Range.
constexpr const char* TAG = "\"inst-e2e\"";

// One running update-driver with a private HOME.
class Driver {
 public:
  // The servers' addresses reach the program as its only argument, in JSON. A failed spawn throws,
  // because a constructor cannot use the ASSERT macros, which return from the function.
  Driver(const ReleaseFixture& fixture, const fs::path& home, const char* token = nullptr) {
    process::SpawnOptions o;
    o.program = UPDATE_DRIVER_PATH;
    o.args = {fixture.announcement().dump()};
    auto env = process::Environment::inherit();
    env.set("HOME", home.string());
    // Removed first, so that a token in the environment of whoever runs the tests does not reach
    // the program; only the one passed in counts.
    env.unset("GITHUB_TOKEN");
    if (token) env.set("GITHUB_TOKEN", token);
    o.env = env;
    o.in = process::Stdio::pipe;
    o.out = process::Stdio::pipe;
    o.err = process::Stdio::pipe;
    auto child = process::spawn(o);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
  }
  // Ends the program only if it is still running, as when a failed assertion leaves the test
  // early. After kill() or finish() there is normally nothing left to do.
  ~Driver() {
    if (child_.pid() > 0) {
      auto s = child_.try_wait();
      if (s && !*s) {
        (void)child_.end({});
      }
    }
  }

  // Sends one request and returns its answer line.
  json call(const json& request, int timeout_ms = 60'000) {
    // One request per line, so the newline is what completes it.
    if (!child_.write_stdin(request.dump() + "\n")) throw std::runtime_error("driver gone");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // scanned_ marks the start of the first line not yet handled. A line that has arrived only
      // in part stays where it is until a later pump brings its newline.
      auto nl = out_.find('\n', scanned_);
      while (nl != std::string::npos) {
        std::string line = out_.substr(scanned_, nl - scanned_);
        scanned_ = nl + 1;
        // Answers are marked with "@@ " at the start of the line; other lines are the program's
        // ordinary output and are passed over. They stay in out_, so a test can still search them.
        if (line.rfind("@@ ", 0) == 0) return json::parse(line.substr(3));
        nl = out_.find('\n', scanned_);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The time left is worked out again in each round, so steady output without an answer does
      // not extend the limit.
      if (left.count() <= 0) throw std::runtime_error("driver did not answer");
      pump(static_cast<int>(left.count()));
    }
  }

  void kill() { (void)child_.end({}); }
  // Closes its input and collects everything it wrote.
  void finish() {
    // The end of its input tells the program to finish. Its output is drained before waiting for
    // the exit, since a program blocked on a full pipe would not get that far.
    child_.close_stdin();
    while (pump(10'000)) {
    }
    (void)child_.wait_for(std::chrono::milliseconds(10'000));
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is there; false at the end of both streams.
  bool pump(int timeout_ms) {
    pollfd fds[2] = {{child_.stdout_fd(), POLLIN, 0}, {child_.stderr_fd(), POLLIN, 0}};
    // Also false when the timeout passes with nothing to read or when poll itself fails.
    if (::poll(fds, 2, timeout_ms) <= 0) return false;
    bool any = false;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A closed pipe can report POLLHUP without POLLIN, and may still hold data, so both lead to
      // a read. At the end read returns 0, which does not count as progress.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        any = true;
      }
    }
    return any;
  }
  process::Child child_;
  std::string out_, err_;
  size_t scanned_ = 0;
};

// Binary, so the contents are taken as they are; a file that cannot be opened gives an empty
// string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class UpdateE2E : public ::testing::Test {
 protected:
  // Servers, payload and home are new for each test here. The home folder has to exist before a
  // Driver is started with it.
  void SetUp() override {
    fixture_ = std::make_unique<ReleaseFixture>(scratch_.path());
    payload_ = scratch_.path() / "payload.bin";
    sha_ = updatetest::make_payload(payload_, 4u << 20, 5);
    fs::create_directories(home());
  }
  fs::path home() const { return scratch_.path() / "home"; }
  fs::path target() const { return home() / ".tovrane" / "data" / "updates" / INSTALLER; }

  // Declared first and so destroyed last, after the servers that were set up inside it.
  test_support::TempDir scratch_;
  std::unique_ptr<ReleaseFixture> fixture_;
  fs::path payload_;
  std::string sha_;
};

// Two programs run one after the other on the same home. The second knows of the first only what
// is on disk: the partial file and its resume record.
TEST_F(UpdateE2E, KilledDownloadResumesAfterTheNextCheck) {
  auto& f = *fixture_;
  f.file_text("bucket", "/release.json", R"({"version":"v0.6.18"})");
  f.file_source("bucket", std::string("/") + INSTALLER, payload_, TAG);
  // The first GET trickles, so the program is killed in the middle of it.
  f.script("bucket", std::string("/") + INSTALLER,
           json::array({{{"times", 2}, {"trickle", json::array({128 * 1024, 0.05})}}}));
  {
    Driver d(f, home());
    json checked = d.call(json::array({"check_for_update", {{"prefix", "Tovrane"}}}));
    ASSERT_TRUE(checked.contains("resolved")) << checked;
    const json r = checked["resolved"];
    // The address must come from the check and match the server under test, as it is passed on to
    // the start unchanged.
    ASSERT_EQ(r["download_url"], f.base("bucket") + "/" + INSTALLER);
    ASSERT_TRUE(d.call(json::array({"start_update_download",
                                    {{"downloadUrl", r["download_url"]}, {"fileSize", r["file_size"]}}}))
                    .contains("resolved"));
    // Waits until 512 KiB of the 4 MiB are reported, so the kill leaves a partial worth resuming
    // and the file is still far from complete.
    for (;;) {
      json p = d.call(json::array({"poll_update_download_progress"}));
      if (p["resolved"]["downloaded"].get<std::uint64_t>() >= 512 * 1024) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    d.kill();
  }
  // Measured once the program has been ended, when the size can no longer change. It may differ
  // from the last polled count, so the expected offset is taken from the file itself.
  const auto held = fs::file_size(target());
  ASSERT_GT(held, 0u);
  ASSERT_LT(held, 4u << 20);

  Driver d(f, home());
  json checked = d.call(json::array({"check_for_update", {{"prefix", "Tovrane"}}}));
  const json r = checked["resolved"];
  json first = d.call(json::array(
      {"start_update_download", {{"downloadUrl", r["download_url"]}, {"fileSize", r["file_size"]}}}));
  ASSERT_TRUE(first.contains("resolved")) << first;
  json last = d.call(json::array({"wait_done"}));
  EXPECT_EQ(last["resolved"]["error"], nullptr) << last;
  // Resuming at exactly the size on disk means that nothing held was fetched again and nothing was
  // skipped.
  EXPECT_EQ(last["resolved"]["resume_offset"], held);
  EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
  // The log still holds the first program's requests, so only the last GET is examined.
  auto gets = f.log_of("bucket", "GET");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets.back()["range"], "bytes=" + std::to_string(held) + "-");
  EXPECT_EQ(gets.back()["if_range"], TAG);
}

// The check and the download are routed so that the release service, its web host and the CDN all
// take part. Each logged request is then judged by the role of the server that received it.
TEST_F(UpdateE2E, TokenOnlyToTheCodeHostingServiceNeverAcrossARedirect) {
  auto& f = *fixture_;
  const std::string release_path = std::string("/vorkanest/release/releases/download/v0.6.18/") + INSTALLER;
  const std::string cdn_path = std::string("/objects/") + INSTALLER;
  // The bucket knows nothing; the release host sends every installer request to the CDN.
  f.file_text("api", "/repos/vorkanest/release/tags", R"([{"name":"v0.6.18"}])");
  f.script("web", release_path, json::array({{{"redirect", f.base("cdn") + cdn_path}, {"sticky", true}}}));
  f.file_source("cdn", cdn_path, payload_, TAG);

  // The spaces around the token are deliberate: the header expected below has none, so they must
  // be trimmed before use.
  Driver d(f, home(), "  tok-XYZ  ");
  json checked = d.call(json::array({"check_for_update", {{"prefix", "Tovrane"}}}));
  ASSERT_TRUE(checked.contains("resolved")) << checked;
  const json r = checked["resolved"];
  EXPECT_EQ(r["download_url"], f.base("web") + release_path);
  // The tag list has no size and the web host only redirects, so 4 MiB can only have been learned
  // by following the redirect to the CDN.
  EXPECT_EQ(r["file_size"], 4u << 20);
  ASSERT_TRUE(d.call(json::array({"start_update_download",
                                  {{"downloadUrl", r["download_url"]}, {"fileSize", r["file_size"]}}}))
                  .contains("resolved"));
  json last = d.call(json::array({"wait_done"}));
  EXPECT_EQ(last["resolved"]["error"], nullptr) << last;
  // Has to come before the searches below: it collects the remaining output and lets the program
  // exit, so a late line is not missed.
  d.finish();
  EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);

  // Records which servers were reached. Without this the loop would also pass if no request had
  // been made to one of them.
  bool api = false, web = false, cdn = false;
  for (const auto& entry : f.log()) {
    const std::string role = entry["role"];
    if (role == "api" || role == "web") {
      EXPECT_EQ(entry["authorization"], "Bearer tok-XYZ") << entry;
      (role == "api" ? api : web) = true;
    } else {
      // Covers the bucket as well as the CDN: any server other than these two must see no
      // Authorization header at all.
      EXPECT_EQ(entry["authorization"], nullptr) << entry;
      cdn = cdn || role == "cdn";
    }
  }
  EXPECT_TRUE(api && web && cdn);
  EXPECT_EQ(d.out().find("tok-XYZ"), std::string::npos);
  EXPECT_EQ(d.err().find("tok-XYZ"), std::string::npos);
  // Goes through everything the program wrote under its home, including the resume record and the
  // installer.
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_all(entry.path()).find("tok-XYZ"), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
