// The launch's pure parts: Base64, the credentials object and its settings files, the child's
// search path and environment, the private folder rule, the capture file names; and the
// server status record with its precedence and the script-literal escaping.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/region.hpp"
#include "core/storage.hpp"
#include "node/credentials.hpp"
#include "node/launch.hpp"
#include "node/status.hpp"
#include "support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using nodetest::write_file;

// Encodes the values for the credential rows, which are stored as Base64 applied twice. Three
// bytes form a 24-bit number that is cut into four 6-bit indexes into A: "tok" is 0x746f6b, giving
// 29, 6, 61, 43 and so "dG9r".
std::string b64(const std::string& s) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around to a huge number for strings
  // shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts matter where char is signed: 0xff would otherwise widen to a negative number and
    // its sign bits would overwrite the neighbouring bytes.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += A[(v >> k) & 63];
  }
  // One byte is left: its 8 bits fill two digits, the second padded with zero bits. "A" (0x41)
  // gives the indexes 16 and 16, so "QQ==".
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    // Two bytes are left: 16 bits need three digits and one "=". The bytes ff fe give 63, 63, 56,
    // so "//4=".
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

// Padding may be missing or incomplete. A lone "Q" carries six bits, too few for a byte, and
// decodes to nothing without an error. A digit after "=", a blank, and the "-" and "_" of the URL
// alphabet are refused.
TEST(Base64, DecodesTheStoredForm) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"QQ", "A"},
      {"QQ=", "A"},
      {"QQ==", "A"},
      {"Q", ""},
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"QQ=A", std::nullopt},
      {"Q Q", std::nullopt},
      {"QQ-_", std::nullopt},
  };
  // bytes tells two outcomes apart: an empty string means success with no bytes, and nullopt means
  // the decoding must fail.
  for (const auto& c : cases) {
    auto decoded = node::base64_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error(), "Invalid base64 character");
    }
  }
}

// A bad row is dropped by itself and the rows around it survive. "not base64!" already fails the
// first decoding, and in the last bad value 0xc3 opens a two-byte character that 0x28 cannot
// finish. UNKNOWN_NAME decodes well, so its name alone keeps it out.
TEST(Credentials, RowsThatDoNotDecodeTwiceAreLeftOut) {
  node::StoredCredentials stored{
      {"AUTH_SECRET", b64(b64("secret \"one\"\n"))},
      {"TG_APP_ID", "not base64!"},
      {"TG_APP_HASH", b64("\xff\xfe")},           // first decoding is not UTF-8
      {"SLACK_CLIENT_ID", b64(b64("\xc3\x28"))},  // second decoding is not UTF-8
      {"DISCORD_BOT_TOKEN", b64(b64("tok"))},
      {"UNKNOWN_NAME", b64(b64("x"))},
  };
  // The quotes and the newline of the decoded secret come back as JSON escapes, so the object
  // stays on one line.
  EXPECT_EQ(node::credentials_object(stored),
            R"({"AUTH_SECRET":"secret \"one\"\n","DISCORD_BOT_TOKEN":"tok"})");
  // With no rows the result is still a valid, empty object.
  EXPECT_EQ(node::credentials_object({}), "{}");
}

// The same two files serve all the steps and only the mode of the one in root changes, so a
// different answer can come from nothing but the permission rule.
TEST(Credentials, TheOwnerOnlyFileInTheAppRootWins) {
  test_support::TempDir dir;
  fs::path res = dir.path() / "res", root = dir.path() / "root";
  fs::create_directories(res);
  fs::create_directories(root);
  write_file(res / "server-settings.json",
             R"({"credentials":{"AUTH_SECRET":")" + b64(b64("shipped")) + R"("}})");
  EXPECT_EQ(node::load_stored_credentials(res, root).at("AUTH_SECRET"), b64(b64("shipped")));

  // Readable by others: ignored with a warning that names no value.
  write_file(root / "server-settings.json",
             R"({"credentials":{"AUTH_SECRET":")" + b64(b64("own")) + R"("}})");
  ::chmod((root / "server-settings.json").c_str(), 0644);
  node::StoredCredentials loaded;
  auto out = unit::capture([&] { loaded = node::load_stored_credentials(res, root); });
  EXPECT_EQ(loaded.at("AUTH_SECRET"), b64(b64("shipped")));
  EXPECT_NE(out.err.find("must belong to this user and have mode 0600"), std::string::npos);
  // Searches for the stored, still encoded form of the ignored value, which the warning must not
  // repeat.
  EXPECT_EQ(out.err.find(b64(b64("own"))), std::string::npos);

  ::chmod((root / "server-settings.json").c_str(), 0600);
  EXPECT_EQ(node::load_stored_credentials(res, root).at("AUTH_SECRET"), b64(b64("own")));

  // The shipped file decodes to the eight rows.
  auto shipped = node::load_stored_credentials(nodetest::source_dir() / "resources", dir.path() / "none");
  // The "none" folder does not exist, so these rows come from the shipped file alone. Parsing the
  // object also proves that it is well-formed JSON.
  auto object = nlohmann::json::parse(node::credentials_object(shipped));
  EXPECT_EQ(object.size(), 8u);
  EXPECT_EQ(object["AUTH_SECRET"], object["ENCRYPTION_KEY"]);
}

// Whatever stands in the file's place, loading falls back to the shipped value and prints the
// reason.
TEST(Credentials, WhatIsNotARegularFileInTheAppRootIsPassedOverWithoutWaiting) {
  test_support::TempDir dir;
  fs::path res = dir.path() / "res", root = dir.path() / "root";
  fs::create_directories(res);
  write_file(res / "server-settings.json",
             R"({"credentials":{"AUTH_SECRET":")" + b64(b64("shipped")) + R"("}})");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* warning;
  };
  const Case cases[] = {
      // A FIFO has no writer: opening it must not wait for one.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"link", [&](const fs::path& p) { fs::create_symlink(res / "server-settings.json", p); },
       "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    // root is rebuilt for each case because all three use the same name. remove_all deletes the
    // link itself and not its target, so the shipped file stays.
    fs::remove_all(root);
    fs::create_directories(root);
    c.make(root / "server-settings.json");
    node::StoredCredentials loaded;
    auto out = unit::capture([&] { loaded = node::load_stored_credentials(res, root); });
    EXPECT_EQ(loaded.at("AUTH_SECRET"), b64(b64("shipped"))) << c.name;
    // In the link case the target is the shipped file, so following the link would load the same
    // value. The warning, which is the system's text for ELOOP, shows that it was refused.
    EXPECT_NE(out.err.find(c.warning), std::string::npos) << c.name << ": " << out.err;
  }
}

// The runtime's folder goes first unless the path already has it, and a trailing slash makes no
// difference to that. An empty path gains no colon, since an empty entry would mean the current
// folder. A folder containing ":" cannot be written as one entry, and a bare "node" has no folder
// to add; both leave the path alone.
TEST(LaunchEnvironment, SearchPathPutsTheRuntimeFirstOnce) {
  EXPECT_EQ(node::compose_search_path("/opt/n/bin/node", "/usr/bin"), "/opt/n/bin:/usr/bin");
  EXPECT_EQ(node::compose_search_path("/opt/n/bin/node", "/opt/n/bin/:/usr/bin"), "/opt/n/bin/:/usr/bin");
  EXPECT_EQ(node::compose_search_path("/opt/n/bin/node", ""), "/opt/n/bin");
  EXPECT_EQ(node::compose_search_path("/opt/a:b/node", "/usr/bin"), "/usr/bin");
  EXPECT_EQ(node::compose_search_path("node", "/usr/bin"), "/usr/bin");
}

// Sets just the fields the environment tests look at; the script, the folders and the upgrade keep
// their defaults because nothing is launched. No path here has to exist.
node::LaunchInputs inputs_for(const std::string& home) {
  node::LaunchInputs in;
  in.node_path = "/opt/n/bin/node";
  in.database_path = home + "/.tovrane/data/data.db";
  in.home = home;
  in.search_path = "/usr/bin";
  in.user = "someone";
  in.shell = "/bin/zsh";
  in.agent_temp_dir = home + "/.cache/tovrane-tmp";
  return in;
}

// Each row sets the three variables, with nullptr meaning unset, and lists what the child must
// receive. The region is trimmed and lowercased, so " Local " acts as "local", and no region means
// "intl". A CLOUD_API_URL with text in it beats the region's address after trimming, while a blank
// one counts as unset.
TEST(LaunchEnvironment, RowsFollowTheRegion) {
  struct Case {
    const char* region;
    const char* cloud_env;
    const char* zelmory;
    std::string cloud;
    std::string embedding;
    // True where the launch has to supply ZELMORY_HOME: for "cn" when our own environment has
    // none. A value already set, such as "/elsewhere", is passed on unchanged.
    bool sets_zelmory;
  } cases[] = {
      {nullptr, nullptr, nullptr, "https://app.tovrane.com", "qwen/qwen3-embedding-4b", false},
      {" Local ", nullptr, nullptr, "http://localhost:3516", "qwen/qwen3-embedding-4b", false},
      {"CN", nullptr, nullptr, "https://app.tovrane.cn", "text-embedding-v3", true},
      {"cn", nullptr, "/elsewhere", "https://app.tovrane.cn", "text-embedding-v3", false},
      {"cn", "  https://mirror.example  ", nullptr, "https://mirror.example", "text-embedding-v3", true},
      {"intl", "   ", nullptr, "https://app.tovrane.com", "qwen/qwen3-embedding-4b", false},
  };
  test_support::TempDir dir;
  std::string home = (dir.path() / "home").string();
  for (const auto& c : cases) {
    test_support::ScopedEnv region("TOVRANE_REGION", c.region);
    test_support::ScopedEnv cloud("CLOUD_API_URL", c.cloud_env);
    test_support::ScopedEnv zelmory("ZELMORY_HOME", c.zelmory);
    // Shows that the child's environment starts from ours: a variable the launch knows nothing
    // about passes through.
    test_support::ScopedEnv inherited("TOVRANE_TEST_INHERITED", "kept");
    auto env = node::launch_environment(inputs_for(home));
    std::string normalized = c.region ? std::string(region::normalize_region(c.region)) : "intl";
    EXPECT_EQ(env.get("CLOUD_API_URL"), c.cloud) << normalized;
    EXPECT_EQ(env.get("NEXT_PUBLIC_CLOUD_API_URL"), c.cloud);
    EXPECT_EQ(env.get("LLM_EMBEDDING_MODEL"), c.embedding);
    EXPECT_EQ(env.get("TOVRANE_REGION"), normalized);
    EXPECT_EQ(env.get("NEXT_PUBLIC_TOVRANE_REGION"), normalized);
    if (c.sets_zelmory)
      EXPECT_EQ(env.get("ZELMORY_HOME"), storage::sidecar_app_root(home).string());
    else
      EXPECT_EQ(env.get("ZELMORY_HOME"), c.zelmory ? std::optional<std::string>(c.zelmory) : std::nullopt);
    EXPECT_EQ(env.get("TOVRANE_TEST_INHERITED"), "kept");
    EXPECT_EQ(env.get("PATH"), "/opt/n/bin:/usr/bin");
    EXPECT_EQ(env.get("NODE_COMPILE_CACHE"),
              (storage::sidecar_app_root(home) / "cache" / "node-compile").string());
  }
}

TEST(LaunchEnvironment, FixedRowsCarryTheirValues) {
  test_support::TempDir dir;
  std::string home = (dir.path() / "home").string();
  // Cleared so that the settings of the machine running the tests cannot change the result.
  test_support::ScopedEnv region("TOVRANE_REGION", nullptr);
  test_support::ScopedEnv cloud("CLOUD_API_URL", nullptr);
  auto env = node::launch_environment(inputs_for(home));
  const std::pair<const char*, std::string> rows[] = {
      {"HOME", home},
      {"USER", "someone"},
      {"SHELL", "/bin/zsh"},
      {"NODE_ENV", "production"},
      {"WORKERS", "1"},
      {"PORT", "3415"},
      {"DESKTOP_SERVER_PORT", "3415"},
      {"HOSTNAME", "127.0.0.1"},
      {"IS_DESKTOP", "true"},
      {"DESKTOP_MODE", "1"},
      {"NEXT_PUBLIC_APP_VERSION", "0.6.17"},
      {"DEPLOYMENT_MODE", "webview"},
      {"DESKTOP_DB_PATH", home + "/.tovrane/data/data.db"},
      {"NEXTAUTH_URL", "http://127.0.0.1:3415"},
      {"APP_URL", "http://127.0.0.1:3415"},
      {"NEXT_PUBLIC_APP_URL", "http://127.0.0.1:3415"},
      {"LLM_BASE_URL", "https://openrouter.ai/api/v1"},
      {"LLM_MODEL", "google/gemini-3-flash-preview"},
      {"LLM_VISION_LANGUAGE_MODEL", "google/gemini-3-flash-preview"},
      {"LLM_IMAGE_MODEL", "openai/gpt-5-image"},
      {"LLM_EMBEDDING_BASE_URL", "https://openrouter.ai/api/v1"},
      {"TELEGRAM_MODE", "polling"},
      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:3415/api/ai"},
      {"API_TIMEOUT_MS", "3000000"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"CLAUDE_CODE_TMPDIR", home + "/.cache/tovrane-tmp"},
      {"CLAUDE_DISABLE_URL_SAFETY_CHECK", "true"},
  };
  for (const auto& [name, value] : rows) EXPECT_EQ(env.get(name), value) << name;
  // Only the prefix is compared, because the rest of the identifier is not a fixed value.
  EXPECT_TRUE(env.get("TOVRANE_STARTUP_ID")->starts_with("st_"));
}

TEST(PrivateDirectory, RefusesALinkAndSecuresAFolder) {
  test_support::TempDir dir;
  fs::path real = dir.path() / "real";
  // real does not exist yet, so this also shows that missing parents are created.
  ASSERT_TRUE(node::ensure_private_directory(real / "nested"));
  struct stat st {};
  ASSERT_EQ(::stat((real / "nested").c_str(), &st), 0);
  // st_mode holds the file type as well; the mask leaves the nine permission bits, which must be
  // the owner's alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The link leads to a folder that would pass by itself, so the refusal is about the link.
  fs::create_directory_symlink(real, dir.path() / "link");
  auto linked = node::ensure_private_directory(dir.path() / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), (dir.path() / "link").string() + " is not a real directory");
  // A folder of another user is refused (the check needs root to set up).
  fs::path foreign = dir.path() / "foreign";
  fs::create_directory(foreign);
  // Without root the chown fails and this part is skipped, so an ordinary run does not exercise
  // the owner check.
  if (::chown(foreign.c_str(), 65534, 65534) == 0) {
    auto refused = node::ensure_private_directory(foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), foreign.string() + " belongs to another user");
  }
}

// Blank space is trimmed at both ends of the whole text, not line by line: the newline between the
// two lines stays. Having no capture file reads as empty text. Displacing the file first keeps its
// text in LAST_FAILED_STARTUP_STDERR and then deletes it.
TEST(CapturedStderr, ReadTrimmedAndKeptWhenDisplaced) {
  test_support::TempDir dir;
  fs::path file = dir.path() / "node_stderr_1_0.log";
  write_file(file, "\n  first line\nsecond\n\n");
  EXPECT_EQ(node::read_trimmed_captured_stderr(file), "first line\nsecond");
  EXPECT_EQ(node::read_trimmed_captured_stderr(std::nullopt), "");
  node::store_captured_stderr_then_remove(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(*panic_guard::lock_recovered(node::LAST_FAILED_STARTUP_STDERR, "read"), "first line\nsecond");
}

// The steps build on one another through process-wide state, so their order matters. They show a
// running server ahead of a start-up error, a download in progress ahead of that error too, and
// the error ahead of the last event's word.
TEST(ServerStatus, PrecedenceOfTheCommandsRecord) {
  node::testing::reset_status();
  auto s = node::get_server_status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.status, "starting");
  EXPECT_FALSE(s.error_message);

  // No handle: the event is dropped with the word between backquotes, the word is kept.
  auto out = unit::capture([] { node::emit_server_status_event("downloading"); });
  EXPECT_NE(out.err.find("⚠️  Dropping server-status event `downloading`: no AppHandle"),
            std::string::npos);
  EXPECT_EQ(node::get_server_status().status, "downloading");

  std::vector<nlohmann::json> events;
  // The sink refers to the local events vector, so it is removed before the test returns.
  node::testing::set_event_sink([&](const std::string& name, const nlohmann::json& payload) {
    EXPECT_EQ(name, "server-status");
    events.push_back(payload);
  });
  node::set_startup_error("boom");
  node::emit_crash_event("Server crashed with exit code: 1");
  s = node::get_server_status();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error_message, "boom");
  node::nextjs_started = true;
  s = node::get_server_status();
  EXPECT_EQ(s.status, "running");
  EXPECT_TRUE(s.running);
  // Running changes the status word but does not clear the recorded error, which is still reported
  // beside it.
  EXPECT_EQ(s.error_message, "boom");
  node::nextjs_started = false;
  node::downloading_node = true;
  EXPECT_EQ(node::get_server_status().status, "downloading");
  node::downloading_node = false;

  // One event comes from set_startup_error and one from emit_crash_event. Setting the flags
  // directly emits nothing, and the event dropped earlier is not sent again once a sink exists.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["status"], "error");
  EXPECT_EQ(events[0]["running"], false);
  EXPECT_EQ(events[0]["error_message"], "boom");
  EXPECT_EQ(events[1]["status"], "crashed");
  EXPECT_EQ(events[1]["error_message"], "Server crashed with exit code: 1");
  EXPECT_TRUE(events[1]["node_version"].is_null());
  // An absent message is written as null instead of being left out, and dump() shows the keys in a
  // fixed order.
  EXPECT_EQ(node::to_json(node::ServerStatus{true, "running", std::nullopt, "v22.24.0"}).dump(),
            R"({"running":true,"status":"running","error_message":null,"node_version":"v22.24.0"})");
  node::testing::set_event_sink(nullptr);
  node::testing::reset_status();
}

// Backslash, single quote, carriage return and newline each become two characters, so the 9
// characters here turn into 13. A raw newline or quote would otherwise end or break the literal.
TEST(ServerStatus, EscapesForASingleQuotedLiteral) {
  EXPECT_EQ(node::escape_js_string_literal("a\\b'c\rd\ne"), "a\\\\b\\'c\\rd\\ne");
  EXPECT_EQ(node::escape_js_string_literal(""), "");
}

}  // namespace
