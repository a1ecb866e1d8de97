// The install's small parts: the diagnostic cut, failure details, command capture, the
// relaunch-error record, the signature check and where the install folder is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support.hpp"
#include "update/install/command_capture.hpp"
#include "update/install/install_folder.hpp"
#include "update/install/relaunch_error.hpp"
#include "update/install/tree_copy.hpp"
#include "update/signature.hpp"

namespace {
using namespace install_test;

// The limit is 500 bytes, and trimming happens both before and after the cut. Exactly 500 bytes
// pass whole. In the third case the cut at 500 keeps 499 letters and one space, and that space is
// then trimmed, which leaves 499.
TEST(DiagnosticText, IsTrimmedAndCutAtACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The 167th character fills bytes 498 to 500, so a cut at 500 would keep two of its three bytes.
  // The expected text therefore ends after 166 whole characters, at 498 bytes.
  std::string long_text;
  while (long_text.size() < 600) long_text += euro;  // 600 bytes: byte 500 is inside a character
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  spaced \n", "spaced"},
      {std::string(500, 'a'), std::string(500, 'a')},
      {std::string(499, 'a') + "   " + std::string(90, 'b'), std::string(499, 'a')},
      {long_text, long_text.substr(0, 498)},
  };
  for (const auto& c : cases) {
    auto cut = update::truncate_diagnostic_text(c.in);
    EXPECT_EQ(cut, c.out);
    EXPECT_LE(cut.size(), 500u);
  }
}

// Exit codes 126 and 1223 mean cancelled even when the text says nothing of it. With code 1 the
// text decides: "User Canceled. (-128)" counts, "Request dismissed" does not. Blank text gives no
// error instead of an empty one, and other text is trimmed.
TEST(FailureDetail, ReadsCancellationFromTextAndExitCode) {
  struct Case {
    std::optional<int> code;
    std::string text;
    bool cancelled;
    std::optional<std::string> error;
  } cases[] = {
      {126, "", true, std::nullopt},
      {1223, "x", true, "x"},
      {1, "Error executing command as another user: Request dismissed", false,
       "Error executing command as another user: Request dismissed"},
      {1, "execution error: User Canceled. (-128)", true, "execution error: User Canceled. (-128)"},
      {std::nullopt, "  spawn failed: No such file or directory  ", false,
       "spawn failed: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto detail = update::format_command_failure_detail("copy_and_elevate", c.code, c.text);
    EXPECT_EQ(detail.user_cancelled, c.cancelled) << c.text;
    EXPECT_EQ(detail.command_error, c.error);
    // The comparison covers the first nine characters, so it also pins the member order: the step
    // comes first.
    auto json = update::to_json(detail);
    EXPECT_EQ(json.dump().substr(0, 9), "{\"step\":\"");
  }
}

TEST(CommandCapture, GivesTheExitCodeAndTheErrorStreamFirst) {
  // An empty result means success; a value is present only for a failure.
  EXPECT_FALSE(update::run_command_capture("true", {}).has_value());
  auto failed = update::run_command_capture("sh", {"-c", "echo out; echo '  err  ' >&2; exit 3"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_EQ(failed->text, "err");
  // Standard output is the fallback, used here because the error stream is empty.
  failed = update::run_command_capture("sh", {"-c", "echo ' only out '; exit 4"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "only out");
  // A program that could not be started has no exit code, so callers must tell this case by the
  // missing code and the text.
  failed = update::run_command_capture("/nonexistent/tool", {});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->exit_code.has_value());
  EXPECT_EQ(failed->text.rfind("spawn failed: ", 0), 0u) << failed->text;
}

class RelaunchRecord : public ::testing::Test {
 protected:
  // The record's path follows HOME, so this must run before any call that reads or writes it;
  // otherwise the test would touch the real user's record.
  void SetUp() override { env_.set("HOME", dir_.path()); }
  TempDir dir_;
  test_support::ScopedEnv env_;
};

TEST_F(RelaunchRecord, IsPrivateAndReadOnceThenNull) {
  EXPECT_FALSE(update::consume_relaunch_error().has_value());
  ::umask(0);  // the record's mode must not come from the file-creation mask
  update::write_relaunch_error(std::string(1990, 'x') + "   tail is cut   " + std::string(10, ' '));
  ::umask(022);
  const auto path = update::relaunch_error_path();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto record = update::consume_relaunch_error();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->error, std::string(500, 'x'));
  // The bound also catches a wrong unit: a time in seconds would be about a thousand times too
  // small to pass.
  EXPECT_GT(record->failed_at_ms, 1'600'000'000'000u);
  EXPECT_EQ(update::to_json(*record).dump().rfind("{\"error\":", 0), 0u);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(update::consume_relaunch_error().has_value());
}

// A record needs both members and a time that is not negative. A bad one is deleted as well, so it
// cannot come back on each run.
TEST_F(RelaunchRecord, InvalidRecordsAreNullAndDeletedAndExtraMembersDropped) {
  const auto path = update::relaunch_error_path();
  struct Case {
    std::string stored;
    bool valid;
  } cases[] = {
      {"not json", false},
      {R"({"error":"e"})", false},
      {R"({"error":"e","failed_at_ms":-1})", false},
      {R"({"failed_at_ms":7,"extra":true,"error":"e"})", true},
  };
  for (const auto& c : cases) {
    write_text(path, c.stored, fs::perms(0600));
    auto record = update::consume_relaunch_error();
    EXPECT_EQ(record.has_value(), c.valid) << c.stored;
    if (record) {
      // The error comes first although it was stored last, so the text is built anew from the two
      // known members and is not the stored text passed on.
      EXPECT_EQ(update::to_json(*record).dump(), R"({"error":"e","failed_at_ms":7})");
    }
    EXPECT_FALSE(fs::exists(path)) << c.stored;
  }
}

TEST(Signature, AcceptsOnlyTheTestKeysSignatureOfTheExactBytes) {
  TempDir dir;
  const auto file = dir.path() / "Tovrane_0.6.18_linux_amd64.squashfs";
  write_text(file, std::string(100000, 'q'));
  EXPECT_FALSE(update::verify_installer_signature(file)) << "no signature yet";
  sign(file);
  EXPECT_TRUE(update::verify_installer_signature(file));

  auto bytes = read_text(file);
  bytes[5000] ^= 1;
  // Only the file is rewritten. The signature beside it still belongs to the earlier bytes, so one
  // flipped bit must be enough for a refusal.
  write_text(file, bytes);
  auto tampered = update::verify_installer_signature(file);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().rfind("Invalid signature", 0), 0u) << tampered.error();

  write_text(update::signature_path_for(file), "short");
  EXPECT_FALSE(update::verify_installer_signature(file));
  fs::remove(update::signature_path_for(file));
  auto missing = update::verify_installer_signature(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Missing signature", 0), 0u) << missing.error();
}

// Climbing is allowed only at the start of the target, one step for each level of depth:
// "../../lib" from depth 2 ends at the top, from depth 1 above it. "a/../b" is refused even at
// depth 2, since "a" may itself be a link and ".." would then climb from wherever it leads. Empty
// parts, as in "..//../x", count for nothing.
TEST(TreeCopy, ALinkStaysInsideOnlyWhenRelativeAndClimbingNoHigherThanItsFolder) {
  struct Case {
    std::string target;
    int depth;  // of the link's folder below the top of the tree
    bool inside;
  } cases[] = {
      {"libpart.so.1", 0, true}, {"./a/./b", 0, true},    {"../lib/x", 1, true}, {"../../lib", 2, true},
      {"../../lib", 1, false},   {"..", 0, false},        {"/etc", 3, false},    {"", 1, false},
      {"a/../b", 2, false},      {"a/../../x", 3, false}, {"../a/..", 2, false}, {"..//../x", 2, true},
  };
  for (const auto& c : cases) EXPECT_EQ(update::link_stays_inside(c.target, c.depth), c.inside) << c.target;
}

TEST(InstallFolder, IsFoundOnlyAboveBinWithTheInstallShape) {
  TempDir dir;
  const auto installed = dir.path() / "opt/tovrane";
  make_install_folder(installed, "0.6.17");
  auto found = update::locate_install_folder(installed / "bin/tovrane");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, installed);

  // Each path breaks the shape differently: the first program is not in a bin folder, the second
  // has bin above it but no install around it, and the third sits directly under the root.
  for (auto exe : {binary_dir() / "src/tovrane", dir.path() / "bin/tovrane", fs::path("/tovrane")}) {
    auto refused = update::locate_install_folder(exe);
    ASSERT_FALSE(refused) << exe;
    EXPECT_EQ(refused.error().rfind("Cannot locate app bundle path", 0), 0u) << refused.error();
  }
}

}  // namespace
