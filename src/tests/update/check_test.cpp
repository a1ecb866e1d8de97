// The update check through the page command, against the stand-in release servers over TLS:
// the result's keys and order, the bucket's failure modes with the tags fallback, the
// rejections, channels, the China region, the token and the time limits.
#include <gtest/gtest.h>

#include <memory>

#include "../unit/capture.hpp"
#include "commands/dispatch.hpp"
#include "release_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/download/download_source.hpp"

namespace {

using json = nlohmann::json;
using updatetest::INSTALLER;
using updatetest::ReleaseFixture;

// One set of servers and one scratch directory serve the whole suite. The update configuration is
// global, so SetUp points it at the servers and TearDown puts the built-in one back; a test that
// needs other settings changes a copy and sets it again.
class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixture works inside this directory, so the directory is made first and, in the
    // teardown, removed last.
    scratch_ = std::make_unique<test_support::TempDir>();
    fixture_ = std::make_unique<ReleaseFixture>(scratch_->path());
  }
  static void TearDownTestSuite() {
    fixture_.reset();
    scratch_.reset();
  }
  void SetUp() override {
    // Clears the served files, scripted answers and request log of the previous test. Tests with
    // several rounds call it themselves, because they count requests or rely on a 404 for whatever
    // is not published.
    fixture_->reset();
    update::testing::set_config(fixture_->config());
  }
  void TearDown() override { update::testing::set_config(update::built_in_config()); }

  ReleaseFixture& f() { return *fixture_; }

  // check_for_update through the command table; the answer (resolved or rejected) and output.
  struct Answer {
    commands::Outcome outcome;
    unit::Captured output;
  };
  Answer check(const json& args) {
    // Starts as a failure, so a command that never ran shows up as "not run" and not as an empty
    // success.
    commands::Outcome outcome = commands::fail("not run");
    auto output = unit::capture(
        [&] { outcome = commands::run_command(*commands::find("check_for_update"), "main", args); });
    return {std::move(outcome), std::move(output)};
  }

  std::string bucket_installer() const { return fixture_->base("bucket") + "/" + INSTALLER; }
  std::string github_installer() const {
    return fixture_->base("web") + "/vorkanest/release/releases/download/v0.6.18/" + INSTALLER;
  }
  // The default is one patch above 0.6.17, the version the checks report as current, so a plain
  // publish means that an update exists.
  void publish(const std::string& role, const std::string& file = "/release.json",
               const std::string& version = R"({"version":"v0.6.18"})") {
    f().file_text(role, file, version);
  }
  // The 1000 bytes return as file_size, and the quotes are part of the ETag value, which is stored
  // with them.
  void serve_installer(const std::string& role, const std::string& path) {
    f().file_text(role, path, std::string(1000, 'i'), "\"inst-1\"");
  }

  // Held by pointer so that the servers start in SetUpTestSuite and stop in TearDownTestSuite, not
  // during static initialization and process exit.
  static std::unique_ptr<test_support::TempDir> scratch_;
  static std::unique_ptr<ReleaseFixture> fixture_;
};
std::unique_ptr<test_support::TempDir> UpdateCheck::scratch_;
std::unique_ptr<ReleaseFixture> UpdateCheck::fixture_;

TEST_F(UpdateCheck, NewerReleaseFromTheBucket) {
  test_support::ScopedEnv token("GITHUB_TOKEN", nullptr);
  publish("bucket");
  serve_installer("bucket", std::string("/") + INSTALLER);
  auto a = check({{"prefix", "Tovrane"}});
  ASSERT_TRUE(a.outcome) << a.outcome.error();
  // Plain json sorts its keys by name, so this copy serves lookups only; the order checks iterate
  // a.outcome itself, which keeps the order of insertion.
  json r = *a.outcome;
  // Keys and their order, as the page receives them.
  std::vector<std::string> keys;
  for (auto it = a.outcome->begin(); it != a.outcome->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"has_update", "latest_version", "current_version", "download_url",
                                            "release_url", "file_size", "diagnostics"}));
  std::vector<std::string> diag_keys;
  for (auto it = (*a.outcome)["diagnostics"].begin(); it != (*a.outcome)["diagnostics"].end(); ++it)
    diag_keys.push_back(it.key());
  EXPECT_EQ(diag_keys,
            (std::vector<std::string>{"release_source", "release_fallback_used", "release_fallback_error",
                                      "version_lookup_ms", "download_probe_ms", "download_probe_timed_out",
                                      "download_fallback_used", "download_probe_error", "download_size_known",
                                      "comparison_reason", "arch"}));
  EXPECT_EQ(r["has_update"], true);
  // The leading v of the published "v0.6.18" is dropped here, while release_url and the console
  // line keep it.
  EXPECT_EQ(r["latest_version"], "0.6.18");
  EXPECT_EQ(r["current_version"], "0.6.17");
  EXPECT_EQ(r["download_url"], bucket_installer());
  EXPECT_EQ(r["release_url"], f().base("web") + "/vorkanest/release/releases/tag/v0.6.18");
  EXPECT_EQ(r["file_size"], 1000);
  const json& d = r["diagnostics"];
  EXPECT_EQ(d["release_source"], "r2");
  EXPECT_EQ(d["release_fallback_used"], false);
  EXPECT_EQ(d["release_fallback_error"], nullptr);
  EXPECT_EQ(d["download_probe_timed_out"], false);
  EXPECT_EQ(d["download_fallback_used"], false);
  EXPECT_EQ(d["download_probe_error"], nullptr);
  EXPECT_EQ(d["download_size_known"], true);
  EXPECT_EQ(d["comparison_reason"], "newer_version");
  EXPECT_EQ(d["arch"], "x86_64");
  EXPECT_NE(a.output.out.find("📦 R2 (release.json) published version: v0.6.18\n"), std::string::npos);
  EXPECT_NE(a.output.out.find("📦 R2 has file, using: " + bucket_installer() + "\n"), std::string::npos);

  // The check leaves the source it probed in a shared slot. The guard is a temporary, so the copy
  // is made under the lock and the lock is released at the end of the statement.
  auto stored = *panic_guard::lock_recovered(update::DOWNLOAD_SOURCE, "test");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->url, bucket_installer());
  EXPECT_EQ(stored->etag, "\"inst-1\"");
  EXPECT_EQ(stored->size, 1000u);
}

TEST_F(UpdateCheck, BucketFailuresFallBackToTheTags) {
  // Each step is one scripted answer to the manifest request. Only the start of the error is
  // compared, because parse and transport errors go on with the wording of the library.
  struct Case {
    const char* name;
    json step;
    std::string error_starts;
  } cases[] = {
      {"number version",
       {{"status", 200}, {"body", R"({"version":618})"}},
       "Invalid release.json: missing 'version' field"},
      {"array manifest",
       {{"status", 200}, {"body", R"(["0.6.18"])"}},
       "Invalid release.json: missing 'version' field"},
      {"bad json", {{"status", 200}, {"body", "{not json"}}, "Failed to parse release.json: "},
      {"404", {{"status", 404}, {"body", "gone"}}, "HTTP 404 Not Found (release.json)"},
      {"500", {{"status", 500}, {"body", "oops"}}, "HTTP 500 Internal Server Error (release.json)"},
      {"hang", {{"hang", true}}, "R2 request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bucket that never answers is given up at the request limit, which the case waits for.
    auto config = f().config();
    if (std::string_view(c.name) == "hang") config.timings = updatetest::waited_timings();
    // Set in every round, so the timings of one case do not carry over to another.
    update::testing::set_config(config);
    f().reset();
    f().script("bucket", "/release.json", json::array({c.step}));
    f().file_text("api", "/repos/vorkanest/release/tags", R"([{"name":"v0.6.18"},{"name":"v0.6.17"}])");
    // The installer stays available in the bucket: only the version lookup has to fall back, not
    // the download.
    serve_installer("bucket", std::string("/") + INSTALLER);
    // A null channel is accepted and means the stable manifest.
    auto a = check({{"prefix", "Tovrane"}, {"channel", nullptr}});
    ASSERT_TRUE(a.outcome) << a.outcome.error();
    const json& d = (*a.outcome)["diagnostics"];
    EXPECT_EQ(d["release_source"], "github");
    EXPECT_EQ(d["release_fallback_used"], true);
    ASSERT_TRUE(d["release_fallback_error"].is_string());
    EXPECT_TRUE(d["release_fallback_error"].get<std::string>().starts_with(c.error_starts))
        << d["release_fallback_error"];
    EXPECT_EQ((*a.outcome)["latest_version"], "0.6.18");
    EXPECT_EQ((*a.outcome)["has_update"], true);
    EXPECT_NE(a.output.out.find("⚠️  R2 failed (" + d["release_fallback_error"].get<std::string>() +
                                "), trying GitHub...\n"),
              std::string::npos);
    EXPECT_NE(a.output.out.find("📦 GitHub latest tag: v0.6.18\n"), std::string::npos);
  }
}

TEST_F(UpdateCheck, BothSourcesFailing) {
  // 300 bytes whose 200th byte falls inside a two-byte character.
  std::string body = std::string(199, 'x') + "\xC3\xA9" + std::string(99, 'y');
  f().script(
      "api", "/repos/vorkanest/release/tags",
      json::array(
          {{{"status", 403}, {"body", body}, {"headers", {{"Content-Type", "text/plain; charset=utf-8"}}}}}));
  auto a = check({{"prefix", "Tovrane"}});
  ASSERT_FALSE(a.outcome);
  // Nothing was published, so the bucket answers 404 and both errors are joined. The quoted body
  // is cut to at most 200 bytes on a character boundary: the two-byte character fills bytes 200
  // and 201, so it is dropped whole and 199 remain.
  EXPECT_EQ(a.outcome.error(),
            "R2: HTTP 404 Not Found (release.json); GitHub: GitHub API error 403 Forbidden: " +
                std::string(199, 'x'));

  // The reset removes the scripted 403. An empty list is well-formed JSON but names no version, so
  // it still counts as a failure of that source.
  f().reset();
  f().file_text("api", "/repos/vorkanest/release/tags", "[]");
  a = check({{"prefix", "Tovrane"}});
  ASSERT_FALSE(a.outcome);
  EXPECT_EQ(a.outcome.error(), "R2: HTTP 404 Not Found (release.json); GitHub: No tags found");
}

TEST_F(UpdateCheck, ChannelsPickTheirManifest) {
  // Channel names are matched exactly: "beta" has its own manifest, while "Beta" gets the stable
  // one, as null does.
  struct Case {
    json channel;
    const char* file;
  } cases[] = {{nullptr, "/release.json"},
               {"stable", "/release.json"},
               {"Beta", "/release.json"},
               {"beta", "/release-beta.json"},
               {"nightly", "/release-nightly.json"}};
  for (const auto& c : cases) {
    f().reset();
    // Equal to the running version and written without a v, so the comparison gives not_newer.
    publish("bucket", c.file, R"({"version":"0.6.17"})");
    auto a = check({{"prefix", "Tovrane"}, {"channel", c.channel}});
    ASSERT_TRUE(a.outcome) << c.file << ": " << a.outcome.error();
    EXPECT_EQ((*a.outcome)["diagnostics"]["comparison_reason"], "not_newer");
    EXPECT_EQ((*a.outcome)["has_update"], false);
    // The source is still probed (and stored) for a release that is not newer.
    EXPECT_EQ(f().log_of("bucket", "HEAD").size(), 1u);
    // The manifest is the first GET the bucket sees; the installer is only probed with HEAD.
    EXPECT_EQ(f().log_of("bucket", "GET")[0]["path"], c.file);
  }
}

TEST_F(UpdateCheck, InvalidPublishedVersion) {
  // Two parts do not make a valid version here. The command still resolves, with no update and the
  // reason in the diagnostics, instead of rejecting.
  publish("bucket", "/release.json", R"({"version":"0.7"})");
  auto a = check({{"prefix", "Tovrane"}});
  ASSERT_TRUE(a.outcome);
  EXPECT_EQ((*a.outcome)["has_update"], false);
  EXPECT_EQ((*a.outcome)["diagnostics"]["comparison_reason"], "invalid_latest_version");
}

TEST_F(UpdateCheck, ChinaRegionUsesTheChinaHostOnly) {
  auto c = f().config();
  // The spaces show that the region is trimmed before it is compared.
  c.region = " CN ";
  update::testing::set_config(c);
  publish("china");
  serve_installer("china", std::string("/") + INSTALLER);
  auto a = check({{"prefix", "Tovrane"}});
  ASSERT_TRUE(a.outcome) << a.outcome.error();
  // This region has no release page to point to, so the address is empty rather than a link to the
  // other host.
  EXPECT_EQ((*a.outcome)["release_url"], "");
  EXPECT_EQ((*a.outcome)["download_url"], f().base("china") + "/" + INSTALLER);
  EXPECT_EQ((*a.outcome)["diagnostics"]["release_source"], "cos");
  EXPECT_EQ((*a.outcome)["diagnostics"]["download_fallback_used"], false);
  // The log covers manifest and probe requests alike, so one request to another host would fail
  // this.
  for (const auto& entry : f().log()) EXPECT_EQ(entry["role"], "china") << entry;

  // With its manifest gone the China host answers 404, and the command rejects without trying the
  // bucket or the tags.
  f().reset();
  a = check({{"prefix", "Tovrane"}});
  ASSERT_FALSE(a.outcome);
  EXPECT_EQ(a.outcome.error(), "CN update channel: HTTP 404 Not Found (release.json)");
  for (const auto& entry : f().log()) EXPECT_EQ(entry["role"], "china") << entry;
}

TEST_F(UpdateCheck, DownloadSourceFallbacks) {
  publish("bucket");
  // The bucket has no installer: the release download address, with the bucket's error.
  f().file_text("web", "/vorkanest/release/releases/download/v0.6.18/" + std::string(INSTALLER),
                std::string(77, 'g'), "W/\"weak\"");
  auto a = check({{"prefix", "Tovrane"}});
  ASSERT_TRUE(a.outcome) << a.outcome.error();
  EXPECT_EQ((*a.outcome)["download_url"], github_installer());
  // The size comes from the 77-byte file on the release host, which shows that the fallback
  // address was probed too.
  EXPECT_EQ((*a.outcome)["file_size"], 77);
  EXPECT_EQ((*a.outcome)["diagnostics"]["download_fallback_used"], true);
  // The fallback worked, yet the bucket's error is kept so that the diagnostics tell why it was
  // needed.
  EXPECT_EQ((*a.outcome)["diagnostics"]["download_probe_error"], "HTTP 404 Not Found");
  EXPECT_NE(a.output.out.find("📦 R2 not available, using GitHub: " + github_installer() + "\n"),
            std::string::npos);
  EXPECT_NE(a.output.err.find("⚠️  HEAD " + bucket_installer() + " answered 404 Not Found\n"),
            std::string::npos);
  // The W/ prefix marks a weak ETag, which HTTP does not accept for resuming a byte range, so none
  // is stored.
  EXPECT_FALSE(panic_guard::lock_recovered(update::DOWNLOAD_SOURCE, "test")->value().etag);

  // Both probes silent: the limit, which the check waits for, gives the release download address
  // without a size.
  auto config = f().config();
  config.timings = updatetest::waited_timings();
  update::testing::set_config(config);
  f().reset();
  publish("bucket");
  f().script("bucket", std::string("/") + INSTALLER, json::array({{{"hang", true}}}));
  a = check({{"prefix", "Tovrane"}});
  ASSERT_TRUE(a.outcome) << a.outcome.error();
  EXPECT_EQ((*a.outcome)["download_url"], github_installer());
  // Zero stands for an unknown size here, not for an empty file.
  EXPECT_EQ((*a.outcome)["file_size"], 0);
  EXPECT_EQ((*a.outcome)["diagnostics"]["download_probe_timed_out"], true);
  EXPECT_EQ((*a.outcome)["diagnostics"]["download_probe_error"], "Download probe timed out after 10s");
  EXPECT_NE(a.output.err.find("⚠️  Download probes timed out after 10s; using " + github_installer() +
                              " with no size, so progress will report 0% until the download finishes\n"),
            std::string::npos);
}

TEST_F(UpdateCheck, RefusedConnectionsAreNamedShortly) {
  // Nothing listens on port 1: the bucket refuses every connection.
  auto c = f().config();
  c.bucket_base = "https://releases.bucket.test:1";
  // The entry has curl's host:port:address form and sends the name to loopback without DNS, so the
  // failure is a refused connection and not a failed lookup.
  c.resolve.push_back("releases.bucket.test:1:127.0.0.1");
  update::testing::set_config(c);
  f().file_text("api", "/repos/vorkanest/release/tags", R"([{"name":"v0.6.18"}])");
  auto a = check({{"prefix", "Tovrane"}});
  ASSERT_TRUE(a.outcome) << a.outcome.error();
  const json& d = (*a.outcome)["diagnostics"];
  EXPECT_TRUE(d["release_fallback_error"].get<std::string>().starts_with("R2 request failed: ")) << d;
  // The manifest request and the probe both hit the closed port. The page gets this short text for
  // the probe.
  EXPECT_EQ(d["download_probe_error"], "Failed to connect (check network/proxy)");
  const std::string probe_line =
      "⚠️  HEAD https://releases.bucket.test:1/" + std::string(INSTALLER) + " failed: ";
  // The position is kept so that the text right after "failed: " can be tested; rfind with
  // position 0 matches only at the start of that remainder.
  const auto at = a.output.err.find(probe_line);
  ASSERT_NE(at, std::string::npos) << a.output.err;
  // The console line keeps the client's full text.
  EXPECT_NE(a.output.err.substr(at + probe_line.size()).rfind("Couldn't connect to server", 0),
            std::string::npos);
}

TEST_F(UpdateCheck, ResolutionTimeLimit) {
  // The whole resolution's limit ends a slow bucket before its own request limit does.
  auto c = f().config();
  c.timings.check_resolve = std::chrono::milliseconds(1000);
  update::testing::set_config(c);
  // Bucket and tags both stay silent, so neither source can end the lookup and only the overall
  // limit can.
  f().script("bucket", "/release.json", json::array({{{"hang", true}}}));
  f().script("api", "/repos/vorkanest/release/tags", json::array({{{"hang", true}}}));
  auto a = check({{"prefix", "Tovrane"}});
  ASSERT_FALSE(a.outcome);
  // The message says 20s although the limit set above is one second: its wording is fixed and does
  // not follow the configured timings.
  EXPECT_EQ(
      a.outcome.error(),
      "Update check timed out after 20s resolving the latest version. The network accepted the connection but never answered; check connectivity and retry.");
}

TEST_F(UpdateCheck, TokenGoesOnlyToTheCodeHostingService) {
  // The padding must not reach the header: the expected value is "Bearer tok-XYZ" without the
  // spaces.
  test_support::ScopedEnv token("GITHUB_TOKEN", "  tok-XYZ  ");
  // The bucket has neither manifest nor installer, so the check goes on to the tags and the
  // release download address, and requests with and without the token are logged.
  f().file_text("api", "/repos/vorkanest/release/tags", R"([{"name":"v0.6.18"}])");
  auto a = check({{"prefix", "Tovrane"}});
  ASSERT_TRUE(a.outcome) << a.outcome.error();
  for (const auto& entry : f().log()) {
    if (entry["role"] == "api" || entry["role"] == "web")
      EXPECT_EQ(entry["authorization"], "Bearer tok-XYZ") << entry;
    else
      EXPECT_EQ(entry["authorization"], nullptr) << entry;
  }
  // Without a request to the tags service the loop above could pass without having seen the token
  // sent there.
  EXPECT_EQ(f().log_of("api").size(), 1u);
  // The token may appear only in the request header, so the answer and both console streams are
  // searched for it.
  EXPECT_EQ(a.outcome->dump().find("tok-XYZ"), std::string::npos);
  EXPECT_EQ(a.output.out.find("tok-XYZ"), std::string::npos);
  EXPECT_EQ(a.output.err.find("tok-XYZ"), std::string::npos);
}

}  // namespace
