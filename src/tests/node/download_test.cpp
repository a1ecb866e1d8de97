// The managed runtime download against a loopback distribution fixture: a 404 is one request
// and the exact failure; a good archive is verified, unpacked and reused without a request; a
// tampered archive leaves nothing behind, not even an empty install folder; a stalled body is
// retried once; an outdated copy is replaced. A failure is handed back to the start, which
// decides what the user sees; the download does not make it the start-up error itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "base/process.hpp"
#include "core/libcrypto.hpp"
#include "core/storage.hpp"
#include "node/download.hpp"
#include "node/manifest.hpp"
#include "node/status.hpp"
#include "support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// EVP_Digest writes the raw digest into md, which has room for the longest digest libcrypto knows,
// and reports in len how many bytes are valid. Each of those becomes two lowercase digits, so the
// 32 bytes of SHA-256 give 64 characters. The fixture puts the result for the good archive into
// the manifest.
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  libcrypto::api().EVP_Digest(data.data(), data.size(), md, &len, libcrypto::api().EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The distribution fixture: one folder per behaviour, each holding the archive name.
class DistServer {
 public:
  // good_ and tampered_ are complete before the listening thread starts and do not change
  // afterwards, so the handlers read them without m_. The request counts do change, and are
  // guarded by it.
  explicit DistServer(std::string good) : good_(std::move(good)) {
    tampered_ = good_;
    // Flips four bits of the middle byte and keeps the length, so the size gives nothing away and
    // the digest has to. ATamperedArchiveLeavesNoRuntimeBehind repeats this exact change to work
    // out the digest it expects in the message.
    tampered_[tampered_.size() / 2] ^= 0x5a;
    server_.Get(R"(/(\w+)/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string kind = req.matches[1];
      {
        // The lock ends with this block because count(), called further down by the same handler,
        // takes m_ again, and a std::mutex cannot be locked twice by one thread. Counting comes
        // before the answer is chosen, so the first "stallonce" request sees 1 and the second sees
        // 2.
        std::lock_guard lock(m_);
        ++requests_[kind];
      }
      // Wakes a stalled first response, whose wait ends once a second "stallonce" request has been
      // counted.
      changed_.notify_all();
      if (kind == "good") {
        res.set_content(good_, "application/gzip");
      } else if (kind == "big") {
        // 20u << 20 is 20 * 1,048,576 = 20,971,520 bytes: past the 8 and 16 MiB marks and short of
        // 24.
        res.set_content(std::string(20u << 20, 'x'), "application/gzip");
      } else if (kind == "tampered") {
        res.set_content(tampered_, "application/gzip");
      } else if (kind == "stallonce" && count("stallonce") == 1) {
        // Half the body, then silence until the client has given up and asked again.
        res.set_content_provider(
            good_.size(), "application/gzip", [this](size_t offset, size_t, httplib::DataSink& sink) {
              // httplib calls the provider again until the announced length, good_.size(), has
              // been written. The first call sends half and returns true; the next one arrives
              // with a non-zero offset and goes on to the wait.
              if (offset == 0) {
                sink.write(good_.data(), good_.size() / 2);
                return true;
              }
              std::unique_lock lock(m_);
              // Waiting releases m_, so the second request can be counted meanwhile. stopping_ is
              // the other way out, for a test that ends without a retry. Returning false then
              // breaks off the response, which stays short of its announced length.
              changed_.wait(lock, [&] { return stopping_ || requests_["stallonce"] > 1; });
              return false;
            });
      } else if (kind == "stallonce") {
        res.set_content(good_, "application/gzip");
      } else {
        res.status = 404;
      }
    });
    // The system picks a free port, and binding before the thread starts means base() can name it
    // as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!test_support::wait_until([&] { return server_.is_running(); }))
      throw std::runtime_error("the test's HTTP server did not start");
  }
  ~DistServer() {
    {
      // The order matters: stopping_ is set and announced first, so that a provider still waiting
      // lets go of its worker. Otherwise listen_after_bind would go on waiting for that worker,
      // and the join below would hang.
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string base(const std::string& kind) const {
    return fmt::format("http://127.0.0.1:{}/{}", port_, kind);
  }
  // operator[] inserts a zero for a folder nobody has asked for, so an unused kind reads as 0;
  // that insertion is also why the method is not const.
  int count(const std::string& kind) {
    std::lock_guard lock(m_);
    return requests_[kind];
  }

 private:
  std::string good_, tampered_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable changed_;  // a request came, or the server stops
  bool stopping_ = false;
  std::map<std::string, int> requests_;
};

// Each test gets its own home, TMPDIR, archive and server, while the manifest, timings, status and
// event sink are process-wide and are put back in TearDown. dir is declared first because home and
// tmp are built from it; members are destroyed in reverse, so the server stops before the folder
// goes.
class Download : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  std::string home = (dir.path() / "home").string();
  fs::path tmp = dir.path() / "tmp";
  std::optional<test_support::ScopedEnv> tmpdir, base_url;
  std::vector<nlohmann::json> events;
  std::string archive;
  std::unique_ptr<DistServer> server;

  void SetUp() override {
    fs::create_directories(tmp);
    // Sends temporary files to a folder of this test, so that temp_is_clean() can tell whether a
    // download left something behind.
    tmpdir.emplace("TMPDIR", tmp.c_str());
    // A runtime archive as the distribution lays it out: one top folder with bin/node.
    fs::path pkg = dir.path() / "pkg";
    // The folder is named after v22.23.4, the version the manifest asks for, but the runtime
    // inside is made as v22.24.0. A later version has to be accepted, and the ".version" check in
    // AnOutdatedCopyIsReplaced can tell which copy is installed.
    nodetest::make_fake_node(pkg / "node-v22.23.4-linux-x64", "v22.24.0");
    fs::path file = dir.path() / "archive.tar.gz";
    process::SpawnOptions tar;
    tar.program = "tar";
    // -C makes tar store the path relative to pkg, so the archive's top entry is the version
    // folder and not the temporary path.
    tar.args = {"-czf", file.string(), "-C", pkg.string(), "node-v22.23.4-linux-x64"};
    auto made = process::run(tar, 30s);
    ASSERT_TRUE(made && made->status.success());
    archive = nodetest::read_file(file);
    server = std::make_unique<DistServer>(archive);

    auto manifest = node::node_runtime_manifest::get();
    // The archive is built afresh for each test, so its digest has to be computed here; the rest
    // of the manifest stays as it is.
    manifest.platforms.at("linux-x64").sha256 = sha256_hex(archive);
    node::testing::set_runtime_manifest(manifest);
    node::testing::set_download_timings(
        {.connect = 5s, .read = 10s, .body = 60s, .retry_pause = 1s, .unpack = 60s});
    node::testing::reset_status();
    node::testing::set_event_sink(
        [this](const std::string&, const nlohmann::json& p) { events.push_back(p); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture and must be gone before the fixture is.
    node::testing::set_event_sink(nullptr);
    node::testing::reset_status();
    node::testing::set_runtime_manifest(std::nullopt);
    node::testing::set_download_timings({});
  }
  void use(const std::string& base) { base_url.emplace("NODEJS_DIST_BASE_URL", base.c_str()); }
  fs::path install_dir() const { return storage::sidecar_app_root(home) / "node"; }
  fs::path managed() const { return install_dir() / "bin" / "node"; }
  bool temp_is_clean() const { return fs::is_empty(tmp); }
};

// The base ends in "//", yet the expected address has a single slash before the archive name. The
// count of 1 shows that a 404 is final, unlike the stalled body, which gets a second attempt.
TEST_F(Download, A404IsOneRequestAndTheExactFailure) {
  use(server->base("missing") + "//");
  node::NodeLookup result;
  auto out = unit::capture([&] { result = node::download_and_install_node(home); });
  EXPECT_FALSE(result.path);
  std::string url = server->base("missing") + "/node-v22.23.4-linux-x64.tar.gz";
  std::string text = fmt::format("Failed to download Node.js: HTTP status 404 returned by {}.", url);
  EXPECT_EQ(result.failure, text);
  EXPECT_FALSE(node::get_startup_error());
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_NE(out.err.find("❌ " + text), std::string::npos);
  EXPECT_NE(out.out.find("📥 Downloading Node.js from " + url), std::string::npos);
  EXPECT_EQ(server->count("missing"), 1);
  EXPECT_FALSE(node::downloading_node.load());
  EXPECT_TRUE(temp_is_clean());
}

TEST_F(Download, AGoodArchiveIsUnpackedAndReusedWithoutARequest) {
  use(server->base("good"));
  node::NodeLookup result;
  auto out = unit::capture([&] { result = node::download_and_install_node(home); });
  ASSERT_TRUE(result.path) << out.err;
  EXPECT_EQ(*result.path, managed().string());
  EXPECT_FALSE(result.failure);
  EXPECT_TRUE(node::is_node_version_valid(*result.path));
  EXPECT_NE(out.out.find("📦 Extracting Node.js...\n"), std::string::npos);
  EXPECT_NE(out.out.find("✅ Node.js installed successfully\n"), std::string::npos);
  EXPECT_EQ(server->count("good"), 1);
  EXPECT_TRUE(temp_is_clean());

  // The second call finds the valid copy from the first: the same path comes back, the request
  // count stays at 1 and no download line is printed.
  out = unit::capture([&] { result = node::download_and_install_node(home); });
  EXPECT_EQ(result.path, managed().string());
  EXPECT_EQ(server->count("good"), 1);
  EXPECT_EQ(out.out.find("📥"), std::string::npos);
  ASSERT_EQ(events.size(), 2u);  // "downloading" is still emitted each time
  for (const auto& e : events) EXPECT_EQ(e["status"], "downloading");
  EXPECT_FALSE(node::get_startup_error());
}

TEST_F(Download, ATamperedArchiveLeavesNoRuntimeBehind) {
  use(server->base("tampered"));
  node::NodeLookup result;
  auto out = unit::capture([&] { result = node::download_and_install_node(home); });
  EXPECT_FALSE(result.path);
  EXPECT_FALSE(fs::exists(install_dir())) << "no runtime folder, not even an empty one";
  EXPECT_TRUE(temp_is_clean());
  auto error = result.failure;
  ASSERT_TRUE(error);
  std::string tampered = archive;
  tampered[tampered.size() / 2] ^= 0x5a;
  EXPECT_NE(error->find("has SHA-256 " + sha256_hex(tampered) + " but the runtime manifest expects " +
                        sha256_hex(archive)),
            std::string::npos)
      << *error;
  // The digest is compared before unpacking starts, so nothing from a wrong archive reaches the
  // disk as a runtime.
  EXPECT_EQ(out.out.find("Extracting"), std::string::npos);
  EXPECT_NE(out.err.find("❌ " + *error), std::string::npos);
}

TEST_F(Download, ALargeBodyReportsProgressEvery8MiB) {
  use(server->base("big"));
  node::NodeLookup result;
  auto out = unit::capture([&] { result = node::download_and_install_node(home); });
  EXPECT_FALSE(result.path);  // 20 MiB of filler is not the archive the manifest names
  EXPECT_NE(out.out.find("   downloaded 8 MB so far\n   downloaded 16 MB so far\n"), std::string::npos)
      << out.out;
  EXPECT_EQ(out.out.find("downloaded 24 MB"), std::string::npos);
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_TRUE(temp_is_clean());
}

TEST_F(Download, AStalledBodyIsRetriedOnce) {
  // The fixture goes silent halfway through the first body, until the download asks again.
  node::testing::set_download_timings(
      {.connect = 5s, .read = 1s, .body = 60s, .retry_pause = 1s, .unpack = 60s});
  // With the read limit at 1 s instead of the fixture's 10 s, the silence soon fails the first
  // attempt. The second request gets the whole archive and also releases the handler still waiting
  // in the first.
  use(server->base("stallonce"));
  node::NodeLookup result;
  auto out = unit::capture([&] { result = node::download_and_install_node(home); });
  ASSERT_TRUE(result.path) << out.err;
  EXPECT_EQ(server->count("stallonce"), 2);
  EXPECT_NE(out.err.find("⚠️ Node.js download attempt 1/2 failed while writing; retrying"),
            std::string::npos);
  EXPECT_NE(out.out.find("⏳ Retrying Node.js download in 1s..."), std::string::npos);
  EXPECT_TRUE(temp_is_clean());
}

TEST_F(Download, AnOutdatedCopyIsReplaced) {
  // Two parents up from bin/node is the install folder itself. v22.23.3 is one patch below the
  // required v22.23.4, the nearest version that must be replaced.
  nodetest::make_fake_node(managed().parent_path().parent_path(), "v22.23.3");
  use(server->base("good"));
  node::NodeLookup result;
  auto out = unit::capture([&] { result = node::download_and_install_node(home); });
  ASSERT_TRUE(result.path);
  EXPECT_NE(out.out.find(fmt::format(
                "⚠️  Downloaded Node.js at {} is below v22.23.4; removing it before installing v22.23.4",
                managed().string())),
            std::string::npos);
  EXPECT_EQ(nodetest::read_file(managed().string() + ".version"), "v22.24.0\n");
}

// Outer blanks and trailing slashes are removed before "/" and the archive name are added. A value
// of blanks alone counts as unset and gives the default address. The inner block ends the first
// override before the second is set.
TEST(DownloadAddress, OverrideIsTrimmedAndItsSlashesDropped) {
  {
    test_support::ScopedEnv base("NODEJS_DIST_BASE_URL", "  https://mirror.example/node/v22//  ");
    EXPECT_EQ(node::node_download_url(), "https://mirror.example/node/v22/node-v22.23.4-linux-x64.tar.gz");
  }
  test_support::ScopedEnv blank("NODEJS_DIST_BASE_URL", "   ");
  EXPECT_EQ(node::node_download_url(), "https://nodejs.org/dist/v22.23.4/node-v22.23.4-linux-x64.tar.gz");
}

}  // namespace
