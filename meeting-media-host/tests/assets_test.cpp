// Recording paths and their confinement, recovery manifests, listing, inspection merge and
// acknowledgement, on real folders.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "meeting_media_host/assets.hpp"
#include "base/process.hpp"
#include "meeting_audio_commands/recording_paths.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using media_host_test::read_file;
using media_host_test::TempDir;

const std::string CHAT = "0c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5";
const std::string REC = "11111111-2222-4333-8444-555555555555";
// Written with capital hexadecimal digits, so that ids in either letter case are exercised.
const std::string REC2 = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";

// A manifest that assets::create accepts for CHAT and the given recording. The keys, those of the
// nested object included, are deliberately not in alphabetical order, which lets the manifest test
// see that the written file is sorted.
nlohmann::json recovery(const std::string& rec = REC, const std::string& user = "user-1") {
  return {{"recordingId", rec},
          {"chatId", CHAT},
          {"userId", user},
          {"storageKind", "native"},
          {"version", 1},
          {"title", "Weekly"},
          {"nested", {{"z", 1}, {"a", 2.5}}}};
}

TEST(MediaHostAssets, SafeIdCases) {
  EXPECT_TRUE(assets::safe_id(CHAT));
  EXPECT_TRUE(assets::safe_id(REC2));
  EXPECT_FALSE(assets::safe_id(CHAT.substr(1)));
  // The braces replace the first and last characters, so this is still 36 characters long and a
  // check of the length alone would let it through.
  EXPECT_FALSE(assets::safe_id("{" + CHAT.substr(1, 34) + "}"));
  EXPECT_FALSE(assets::safe_id("../../../../../../../../../../../etc"));
  // Right length and right dashes, but the last character, g, is not a hexadecimal digit.
  EXPECT_FALSE(assets::safe_id("0c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4fg"));
}

TEST(MediaHostAssets, ArchivePathConfinesAndCreatesPrivateFolders) {
  TempDir dir;
  const fs::path sessions = dir.path() / "root" / "sessions";
  // Neither "root" nor "sessions" exists yet: the call has to create the whole chain down to the
  // chat folder.
  auto wav = meeting_audio_commands::archive_path_in_sessions(sessions, CHAT, REC);
  ASSERT_TRUE(wav) << wav.error();
  // canonical fails on a path that does not exist, so this comparison can only come after the call
  // has made the folders. The returned path is the resolved one, which matters when the temporary
  // folder is itself reached through a link.
  EXPECT_EQ(*wav, fs::canonical(sessions) / CHAT / ("record_native_" + REC + ".wav"));
  EXPECT_EQ(meeting_audio_commands::segments_path(*wav),
            wav->parent_path() / (".record_native_" + REC + ".wav.native.parts"));
  for (const auto& folder : {sessions, sessions / CHAT}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Both levels are checked, since a private chat folder under an open sessions folder would
    // still show the chat ids to other users.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_EQ(meeting_audio_commands::native_sessions_path("/home/u/.tovrane"),
            fs::path("/home/u/.tovrane/sessions"));
}

TEST(MediaHostAssets, ArchivePathRefusalsCreateNothing) {
  TempDir dir;
  const fs::path sessions = dir.path() / "sessions";
  // A 36-byte id that would climb out of the sessions folder.
  const std::string traversal = "../../../../../../../../../../../tmp";
  ASSERT_EQ(traversal.size(), 36u);
  EXPECT_EQ(meeting_audio_commands::archive_path_in_sessions(sessions, traversal, REC).error(),
            "Invalid recording identity");
  EXPECT_EQ(meeting_audio_commands::archive_path_in_sessions(sessions, CHAT, traversal).error(),
            "Invalid recording identity");
  // Identities are checked before the file system is touched. This has to be asserted here,
  // because the next steps create the sessions folder themselves.
  EXPECT_FALSE(fs::exists(sessions));

  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(sessions);
  // The chat id is well formed, so only resolving the link can reveal that the folder lies
  // outside.
  fs::create_directory_symlink(outside, sessions / CHAT);
  EXPECT_EQ(meeting_audio_commands::archive_path_in_sessions(sessions, CHAT, REC).error(),
            "Recording directory escapes workspace");
  EXPECT_TRUE(fs::is_empty(outside));

  // A sibling whose name starts with the sessions folder's name is still outside.
  const fs::path sibling = dir.path() / "sessions-evil";
  fs::create_directories(sibling);
  fs::remove(sessions / CHAT);
  fs::create_directory_symlink(sibling, sessions / CHAT);
  EXPECT_EQ(meeting_audio_commands::archive_path_in_sessions(sessions, CHAT, REC).error(),
            "Recording directory escapes workspace");
  fs::remove(sessions / CHAT);

  fs::create_directories(sessions / CHAT);
  // The target does not exist, so this link dangles. A check that followed links would report
  // nothing there and the recording would later be written into the outside folder; the link
  // itself has to be examined.
  fs::create_symlink(outside / "target.wav", sessions / CHAT / ("record_native_" + REC + ".wav"));
  EXPECT_EQ(meeting_audio_commands::archive_path_in_sessions(sessions, CHAT, REC).error(),
            "Recording assets must not be symlinks");
  // Uses the second recording id, because the first one's WAV link is still in place and would
  // cause the same refusal on its own. Here the WAV is absent and only the folder of parts is a
  // link.
  fs::create_directory_symlink(outside, sessions / CHAT / (".record_native_" + REC2 + ".wav.native.parts"));
  EXPECT_EQ(meeting_audio_commands::archive_path_in_sessions(sessions, CHAT, REC2).error(),
            "Recording assets must not be symlinks");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(MediaHostAssets, AChatFolderLinkedToAnotherChatsIsRefused) {
  TempDir dir;
  const fs::path sessions = dir.path() / "sessions";
  const std::string other = "99999999-8888-4777-8666-555555555555";
  fs::create_directories(sessions / other);
  // The relative target resolves next to the link, inside the sessions folder, so the confinement
  // rule is satisfied and a separate rule against links must refuse it. Otherwise two chats would
  // share one folder of recordings.
  fs::create_directory_symlink(other, sessions / CHAT);
  EXPECT_EQ(meeting_audio_commands::archive_path_in_sessions(sessions, CHAT, REC).error(),
            "Recording assets must not be symlinks");
  EXPECT_TRUE(fs::is_empty(sessions / other));
}

TEST(MediaHostAssets, ManifestIsCompactSortedPrivateAndNeverOverwritten) {
  TempDir dir;
  ASSERT_TRUE(assets::create(dir.path(), CHAT, REC, recovery()));
  const auto path = dir.path() / (".record_native_" + REC + ".recovery.json");
  // The expected text has no spaces and its keys are in order at both levels, "a" before "z" in
  // the nested object, whatever order recovery() lists them in.
  EXPECT_EQ(read_file(path),
            R"({"chatId":")" + CHAT + R"(","nested":{"a":2.5,"z":1},"recordingId":")" + REC +
                R"(","storageKind":"native","title":"Weekly","userId":"user-1","version":1})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Even identical content is refused once a complete manifest holds the name.
  EXPECT_FALSE(assets::create(dir.path(), CHAT, REC, recovery()));
}

// The error text of a failed step, empty when it succeeded.
std::string error_of(const std::expected<void, std::string>& done) {
  return done ? std::string() : done.error();
}

TEST(MediaHostAssets, AManifestLeftUnfinishedGivesWayAndAWholeOneIsNamed) {
  TempDir dir;
  const fs::path sessions = dir.path() / "sessions";
  const fs::path chat = sessions / CHAT;
  const fs::path path = chat / (".record_native_" + REC + ".recovery.json");
  const std::string whole = nlohmann::json(recovery()).dump();
  const std::string already = "Recording already has a recovery manifest";
  // An unfinished file, empty or cut in half, is replaced by the new start; a complete one stays
  // and the new start fails with an error that says so.
  const struct {
    const char* name;
    std::string left;   // what an earlier start left at the manifest's name
    const char* error;  // the new start's error, none when it writes its manifest
  } cases[] = {
      {"empty", "", nullptr},
      {"cut short", whole.substr(0, whole.size() / 2), nullptr},
      {"whole", whole, already.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty tree, so a manifest written by the previous case cannot
    // decide the result of this one.
    fs::remove_all(sessions);
    fs::create_directories(chat);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before create looks at it.
    std::ofstream(path) << c.left;
    auto created = assets::create(chat, CHAT, REC, recovery());
    auto catalog = assets::list(sessions, "user-1");
    ASSERT_TRUE(catalog) << catalog.error();
    // One entry is expected in all three cases: the new manifest where the old file gave way, the
    // old one where it was complete.
    ASSERT_EQ(catalog->pending.size(), 1u);
    if (c.error) {
      EXPECT_EQ(error_of(created), c.error);
      // The refused start must leave the earlier manifest byte for byte as it was.
      EXPECT_EQ(read_file(path), c.left);
    } else {
      EXPECT_TRUE(created) << created.error();
      EXPECT_EQ(catalog->pending[0]["title"], "Weekly");
    }
  }
  // A link at the name is not the program's to remove.
  fs::remove(path);
  // The link dangles, yet the name counts as taken: the error is the same as for a complete
  // manifest, and the link survives the attempt.
  fs::create_symlink(dir.path() / "elsewhere", path);
  EXPECT_EQ(error_of(assets::create(chat, CHAT, REC, recovery())), already);
  EXPECT_TRUE(fs::is_symlink(path));
}

// The full-disk case runs in a mount namespace of its own (the test program again, under
// unshare), where a small file system mounted over its folder goes away with it.
constexpr const char* FULL_DISK_FOLDER = "TOVRANE_TEST_FULL_DISK_FOLDER";

TEST(MediaHostAssets, AStartOnAFullDiskLeavesNoManifestAndCanBeTriedAgain) {
  // The variable marks the inner run. This branch must come first and end in a return, or the
  // inner process would start another copy of itself without end.
  if (const char* folder = std::getenv(FULL_DISK_FOLDER)) {
    const fs::path disk = folder;
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700"), 0)
        << std::strerror(errno);
    const fs::path sessions = disk / "sessions";
    const fs::path chat = sessions / CHAT;
    // The folders are made while there is still room, so the step that fails later is the writing
    // of the manifest and not the creation of its folder.
    fs::create_directories(chat);
    {
      std::ofstream filler(disk / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      // Writes blocks of 4096 bytes until one fails, which on a file system of 64 KiB happens
      // after a few rounds. The enclosing scope then closes the file, so nothing is left to flush
      // when create runs.
      while (filler.write(block.data(), block.size())) {
      }
    }
    EXPECT_EQ(error_of(assets::create(chat, CHAT, REC, recovery())), "No space left on device");
    // A partial file left here would occupy the manifest's name, so the failed start has to remove
    // what it began.
    EXPECT_FALSE(fs::exists(chat / (".record_native_" + REC + ".recovery.json")));
    // Deleting the filler frees the space again, and the same start must now succeed under the
    // same name.
    fs::remove(disk / "filler");
    const auto again = assets::create(chat, CHAT, REC, recovery());
    EXPECT_TRUE(again) << again.error();
    auto catalog = assets::list(sessions, "user-1");
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ(catalog->pending.size(), 1u);
    EXPECT_EQ(catalog->pending[0]["recordingId"], REC);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  process::SpawnOptions inner;
  inner.program = "unshare";
  // Private propagation keeps the mount from spreading back to the namespace the tests run in. The
  // link is read here and its target passed on, because "/proc/self/exe" opened by unshare would
  // name unshare itself.
  inner.args = {"--mount", "--propagation", "private", fs::read_symlink("/proc/self/exe").string(),
                "--gtest_filter=MediaHostAssets.AStartOnAFullDiskLeavesNoManifestAndCanBeTriedAgain"};
  inner.env = process::Environment::inherit();
  inner.env->set(FULL_DISK_FOLDER, dir.path().string());
  const auto run = process::run(inner, std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->out << run->err;
  // Exit status alone is not enough: a filter that matches no test also ends in success, so the
  // output must show that one test ran and passed.
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
}

TEST(MediaHostAssets, ProvenanceRefusals) {
  TempDir dir;
  struct Case {
    const char* name;
    nlohmann::json value;
  };
  // The two helpers change or drop a single field of a valid manifest, so that field is the sole
  // reason for the refusal.
  auto with = [](const char* key, nlohmann::json v) {
    auto r = recovery();
    r[key] = std::move(v);
    return r;
  };
  auto without = [](const char* key) {
    auto r = recovery();
    r.erase(key);
    return r;
  };
  // The version must be an integer and not merely equal to 1: the JSON library compares 1.0 and 1
  // as equal, so the number's type needs a check of its own. The other chat's id is well formed
  // and fails only because it differs from the one passed to create.
  const Case cases[] = {
      {"version 1.0", with("version", 1.0)},      {"version \"1\"", with("version", "1")},
      {"empty user", with("userId", "")},         {"other chat", with("chatId", REC)},
      {"other kind", with("storageKind", "web")}, {"no recording id", without("recordingId")},
      {"not an object", nlohmann::json::array()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(assets::create(dir.path(), CHAT, REC, c.value).error(), "Invalid native recording provenance")
        << c.name;
  auto big = recovery();
  big["padding"] = "";
  const std::size_t base = nlohmann::json(big).dump().size();
  // base is the size with empty padding, and a "p" needs no escaping, so each one adds exactly one
  // byte. This makes 262145 bytes in all, one over the limit; the next attempt has 262144 and is
  // accepted, so the limit is inclusive.
  big["padding"] = std::string(262145 - base, 'p');
  EXPECT_EQ(assets::create(dir.path(), CHAT, REC, big).error(), "Recording provenance exceeds its budget");
  big["padding"] = std::string(262144 - base, 'p');
  EXPECT_TRUE(assets::create(dir.path(), CHAT, REC, big));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / (".record_native_" + REC + ".recovery.json")));
}

TEST(MediaHostAssets, ListApplyAcknowledgeRoundTrip) {
  TempDir dir;
  const fs::path sessions = dir.path() / "sessions";
  // The sessions folder does not exist yet; that is an empty catalog and not an error.
  EXPECT_EQ(assets::to_text(*assets::list(sessions, "user-1")), R"({"pending":[],"acceptedIds":[]})");

  const fs::path chat = sessions / CHAT;
  fs::create_directories(chat);
  auto page = recovery();
  page["status"] = "recording";
  ASSERT_TRUE(assets::create(chat, CHAT, REC, page));
  // A valid manifest of another user in the same chat folder, which the listing for "user-1" must
  // leave out.
  ASSERT_TRUE(assets::create(chat, CHAT, REC2, recovery(REC2, "someone-else")));

  auto catalog = assets::list(sessions, "user-1");
  ASSERT_TRUE(catalog) << catalog.error();
  ASSERT_EQ(catalog->pending.size(), 1u);
  auto entry = catalog->pending[0];
  // The manifest says "recording", but a listed recovery is reported as failed, with the restart
  // as its cause, whatever status was stored.
  EXPECT_EQ(entry["status"], "failed");
  EXPECT_EQ(entry["errorCode"], "app_restarted");
  EXPECT_EQ(entry["title"], "Weekly");

  struct Case {
    const char* name;
    assets::Inspection inspection;
    nlohmann::json has_audio, error_code, duration;
  };
  // When the inspection fails or its output is unusable, the entry keeps hasAudio true and reports
  // the archive as unavailable, so possible audio is not written off. Only a missing archive or a
  // count of zero frames gives hasAudio false.
  const Case cases[] = {
      {"no archive", std::monostate{}, false, "app_restarted", nullptr},
      {"failed", assets::InspectFailed{"locked"}, true, "archive_unavailable", nullptr},
      {"frames", assets::InspectOutput{R"({"durationSeconds":2.5,"frames":120000,"unsealedFragments":0})"},
       true, "app_restarted", 2.5},
      {"no frames", assets::InspectOutput{R"({"frames":0})"}, false, "app_restarted", nullptr},
      {"negative frames", assets::InspectOutput{R"({"frames":-1})"}, true, "archive_unavailable", nullptr},
      {"garbage", assets::InspectOutput{"not json"}, true, "archive_unavailable", nullptr},
  };
  for (const auto& c : cases) {
    auto e = entry;
    assets::apply_inspection(e, c.inspection);
    EXPECT_EQ(e["hasAudio"], c.has_audio) << c.name;
    EXPECT_EQ(e["errorCode"], c.error_code) << c.name;
    // A missing duration reads as null through the default, so null in the table stands for an
    // entry that has none.
    EXPECT_EQ(e.value("durationSeconds", nlohmann::json()), c.duration) << c.name;
  }

  ASSERT_TRUE(assets::acknowledge(chat, REC));
  const auto mark = chat / (".record_native_" + REC + ".recovery.accepted");
  EXPECT_EQ(read_file(mark), "accepted\n");
  // A repeated acknowledgement succeeds, so a caller may retry without knowing whether the first
  // one arrived.
  ASSERT_TRUE(assets::acknowledge(chat, REC));
  catalog = assets::list(sessions, "user-1");
  EXPECT_TRUE(catalog->pending.empty());
  EXPECT_EQ(catalog->accepted_ids, std::vector<std::string>{REC});

  const std::string none = "99999999-2222-4333-8444-555555555555";
  // With no manifest there is nothing to acknowledge: the call succeeds but leaves no mark behind.
  ASSERT_TRUE(assets::acknowledge(chat, none));
  EXPECT_FALSE(fs::exists(chat / (".record_native_" + none + ".recovery.accepted")));

  // REC2 has a manifest, so the acknowledgement gets as far as the mark, where a folder under that
  // name must not pass for one.
  fs::create_directory(chat / (".record_native_" + REC2 + ".recovery.accepted"));
  EXPECT_EQ(assets::acknowledge(chat, REC2).error(), "Invalid recording acknowledgement");
  EXPECT_EQ(assets::acknowledge(chat, "bad").error(), "Invalid recording identity");
}

TEST(MediaHostAssets, TruncatedOversizedAndMisplacedManifestsAreNotTrusted) {
  TempDir dir;
  const fs::path sessions = dir.path() / "sessions";
  const fs::path chat = sessions / CHAT;
  fs::create_directories(chat);
  auto name = [](const std::string& id) { return ".record_native_" + id + ".recovery.json"; };
  const std::string full = nlohmann::json(recovery()).dump();
  std::ofstream(chat / name(REC)) << full.substr(0, full.size() / 2);  // truncated by a crash
  // Exactly at the budget (listed) and one byte over (skipped), padded with white space.
  const std::string a = "aaaaaaaa-2222-4333-8444-555555555555", b = "bbbbbbbb-2222-4333-8444-555555555555";
  // JSON allows white space after the value, so the padding changes the file's size and leaves its
  // content valid.
  std::ofstream(chat / name(a)) << nlohmann::json(recovery(a)).dump()
                                << std::string(262144 - nlohmann::json(recovery(a)).dump().size(), ' ');
  std::ofstream(chat / name(b)) << nlohmann::json(recovery(b)).dump()
                                << std::string(262145 - nlohmann::json(recovery(b)).dump().size(), ' ');
  // A manifest naming another chat than its folder, and a chat folder that is a link.
  const std::string c = "cccccccc-2222-4333-8444-555555555555";
  auto other = recovery(c);
  // REC is a well-formed id, so only the comparison with the folder's name can exclude this
  // manifest.
  other["chatId"] = REC;
  std::ofstream(chat / name(c)) << other.dump();
  fs::create_directory_symlink(chat, sessions / REC2);

  auto catalog = assets::list(sessions, "user-1");
  ASSERT_TRUE(catalog) << catalog.error();
  // Unusable manifests are skipped one by one and do not make the whole listing fail, so the good
  // one still appears.
  ASSERT_EQ(catalog->pending.size(), 1u);
  EXPECT_EQ(catalog->pending[0]["recordingId"], a);
  EXPECT_TRUE(catalog->accepted_ids.empty());
}

}  // namespace
