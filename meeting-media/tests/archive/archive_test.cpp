// The archive: ownership, fragment naming and sealing, tracks.json and recovery, on hand-made
// archives (summary, export and the rest in export_test.cpp).
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>

#include "archive/archive.hpp"
#include "archive/fragments.hpp"
#include "archive/tracks_file.hpp"
#include "fixture.hpp"

// Exercises the archive library on small folders in a temporary directory and compares the
// resulting names, bytes and error texts exactly. Most tests lay out the files first, then take
// ownership through recover, create or acquire, and check what is on disk against what the call
// returned. The returned owner is a live object that keeps others out, so a test that opens the
// same folder again first replaces it with an error to let go. The declaration below hands this
// process's environment to the child that the ownership test spawns.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using archive::Archive;
using fixture::TempDir;

using fixture::make_archive;
using fixture::ramp;

// Each row puts one unfinished fragment beside a sealed one and runs recovery on the folder. The
// result is judged by which of the two names exists, by the bytes under it and by the counts in
// the summary.
TEST(Archive, RecoveryTable) {
  TempDir tmp;
  struct Case {
    const char* label;
    std::string bytes;
    // What the unfinished fragment becomes: "sealed" (with `expect`), "left" or "deleted".
    const char* outcome;
    std::string expect;
  };
  const auto k200 = ramp(200);
  // 200 samples of two bytes are 400 data bytes, and the RIFF size counts 36 header bytes more, so
  // 436. Recovery must put these sizes in place of the provisional ones and leave the samples
  // alone.
  std::string repaired = fixture::header(36 + 400, 400) + fixture::pcm(k200);
  // Recovery deletes only what holds no audio: an empty file, or a bare 44-byte header with the
  // provisional sizes or with 36 and 0. Whatever it cannot account for is left for someone to look
  // at, such as 445 bytes ending in half a sample, another sample rate, or a bare header with
  // sizes 40 and 4.
  const Case cases[] = {
      {"provisional 44+2k", fixture::provisional(k200), "sealed", repaired},
      {"finished with LIST", fixture::finished(k200, true), "sealed", fixture::finished(k200, true)},
      {"odd length", fixture::provisional(k200) + "x", "left", ""},
      {"44.1 kHz header", fixture::header(0x7FFF0024, 0x7FFF0000, 44100) + fixture::pcm(k200), "left", ""},
      {"44-byte provisional", fixture::header(0x7FFF0024, 0x7FFF0000), "deleted", ""},
      {"44-byte empty finished", fixture::header(36, 0), "deleted", ""},
      {"44-byte other sizes", fixture::header(40, 4), "left", ""},
      {"empty", "", "deleted", ""},
      {"20 bytes", fixture::header(0x7FFF0024, 0x7FFF0000).substr(0, 20), "left", ""},
      {"not RIFF", std::string(100, 'z'), "left", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path root = make_archive(tmp.path(), "a" + std::to_string(n++),
                                 R"({"offsets":[0,null],"relative_drift_ppm":null})");
    // This sealed fragment makes index 1 the next one in the sequence, and gives the summary 10
    // frames even when the unfinished file is deleted or left.
    fixture::write(root / "microphone-part-00000000.wav", fixture::finished(ramp(10)));
    const fs::path open = root / "microphone-part-00000001.wav.open";
    const fs::path sealed = root / "microphone-part-00000001.wav";
    fixture::write(open, c.bytes);
    auto owned = Archive::recover(root);
    ASSERT_TRUE(owned.has_value()) << owned.error().full();
    const std::string outcome = c.outcome;
    // A deleted fragment must fail both conditions, so neither name may exist. A sealed one must
    // have lost its unfinished name.
    EXPECT_EQ(fs::exists(open), outcome == "left");
    EXPECT_EQ(fs::exists(sealed), outcome == "sealed");
    if (outcome == "sealed") {
      EXPECT_EQ(fixture::read(sealed), c.expect);
    }
    if (outcome == "left") {
      // Leaving a file means not changing a byte of it, not even its header sizes.
      EXPECT_EQ(fixture::read(open), c.bytes);
    }
    // No temporary file stays behind.
    for (const auto& name : fixture::names(root)) EXPECT_NE(name.rfind(".tmp", 0), 0u) << name;
    auto summary = owned->summary();
    ASSERT_TRUE(summary.has_value()) << summary.error().full();
    EXPECT_EQ(summary->unsealed_fragments, outcome == "left" ? 1u : 0u);
    // Sealing adds the 200 recovered frames to the 10 sealed ones. A fragment that was left counts
    // as unsealed and adds no frames.
    EXPECT_EQ(summary->frames, outcome == "sealed" ? 210u : 10u);
  }
}

TEST(Archive, RecoveryFinishesASealCutBetweenLinkAndUnlink) {
  // Where a file system cannot rename without replacing, a seal links the new name and then
  // removes the old one; a crash in between leaves both names on one file.
  TempDir tmp;
  fs::path root = make_archive(tmp.path(), "r", R"({"offsets":[0]})");
  const auto bytes = fixture::finished(ramp(50));
  fixture::write(root / "microphone-part-00000000.wav", bytes);
  // Both names now lead to the same file, so dropping the unfinished one loses nothing. In the
  // second half of this test the unfinished name holds other audio.
  fs::create_hard_link(root / "microphone-part-00000000.wav", root / "microphone-part-00000000.wav.open");
  // A leftover temporary file must be swept away by the same recovery, as the exact listing below
  // requires.
  fixture::write(root / ".tmpAbC123", "left by a crash");
  auto owned = Archive::recover(root);
  ASSERT_TRUE(owned.has_value()) << owned.error().full();
  EXPECT_EQ(fixture::names(root),
            (std::vector<std::string>{"microphone-part-00000000.wav", "owner.lock", "tracks.json"}));
  EXPECT_EQ(fixture::read(root / "microphone-part-00000000.wav"), bytes);

  // A different file under the sealed name is still refused.
  fixture::write(root / "microphone-part-00000000.wav.open", fixture::finished(ramp(7)));
  // Assigning an error destroys the owner and gives up the archive. Otherwise the next recovery
  // could fail on ownership before it reached the conflicting fragment.
  owned = mm::fail("released");
  auto refused = Archive::recover(root);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Refusing to overwrite a sealed fragment");
  EXPECT_TRUE(fs::exists(root / "microphone-part-00000000.wav.open"));
}

// Sealed indices must count 0, 1, 2 without a hole, since a missing fragment would shift all later
// audio earlier in time. Only sealed files are listed.
TEST(Archive, TrackFragmentsMustRunFromZeroWithoutGaps) {
  TempDir tmp;
  const std::string one = fixture::finished(ramp(4));
  struct Case {
    std::vector<std::string> files;
    bool ok;
    std::size_t sealed;
  };
  // The first row lacks index 2. The second passes because its unfinished file comes after the
  // last sealed one. In the third, index 1 exists only under its unfinished name, which still
  // leaves a hole between 0 and 2. No files at all is a valid, empty track.
  const Case cases[] = {
      {{"system-part-00000000.wav", "system-part-00000001.wav", "system-part-00000003.wav"}, false, 0},
      {{"system-part-00000000.wav", "system-part-00000001.wav", "system-part-00000002.wav.open"}, true, 2},
      {{"system-part-00000000.wav", "system-part-00000002.wav", "system-part-00000001.wav.open"}, false, 0},
      {{"system-part-00000001.wav"}, false, 0},
      {{}, true, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path root = make_archive(tmp.path(), "t" + std::to_string(n++), R"({"offsets":[0,0]})");
    for (const auto& f : c.files) fixture::write(root / f, one);
    auto listed = archive::track_fragments(root, "system-");
    // The counter has already moved on, so the number printed on failure is the row's position
    // counted from one.
    ASSERT_EQ(listed.has_value(), c.ok) << n;
    if (c.ok) {
      EXPECT_EQ(listed->size(), c.sealed);
    } else {
      EXPECT_EQ(listed.error().message(),
                "Missing or invalid sealed fragment; refusing to compress the timeline");
    }
  }
}

// The first part checks names alone, and none of those fragments exists on disk. The second part
// seals real files in an archive created inside the same temporary folder.
TEST(Archive, FragmentNameRules) {
  TempDir tmp;
  const fs::path root = tmp.path();
  auto sealed = archive::sealed_fragment_path(root, root / "microphone-part-00000003.wav.open");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*sealed, root / "microphone-part-00000003.wav");
  // The index must be exactly eight digits, the name must contain the part marker and end in
  // .open, and the file must lie directly in the archive folder. A bare relative name is therefore
  // refused too.
  const std::pair<fs::path, const char*> refused[] = {
      {root / "microphone-part-3.wav.open", "Invalid fragment index"},
      {root / "microphone-part-0000000x.wav.open", "Invalid fragment index"},
      {root / "microphone-take-00000003.wav.open", "Not an open fragment"},
      {root / "part-00000003.wav", "Not an open fragment"},
      {root / "elsewhere" / "part-00000003.wav.open", "Fragment is outside its archive"},
      {fs::path("part-00000003.wav.open"), "Fragment is outside its archive"},
      {root / "\xff\xfe-part-00000003.wav.open", "Invalid fragment name"},
      // Not well-formed as the shared UTF-8 reader has it: a surrogate, an overlong form.
      {root / "\xED\xA0\x80-part-00000003.wav.open", "Invalid fragment name"},
      {root / "\xC0\xAF-part-00000003.wav.open", "Invalid fragment name"},
  };
  for (const auto& [path, text] : refused) {
    auto r = archive::sealed_fragment_path(root, path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().message(), text) << path;
  }
  // A trailing separator on the folder names the same folder.
  EXPECT_TRUE(archive::sealed_fragment_path(root.string() + "/", root / "part-00000000.wav.open"));

  // Sealing onto a taken name fails and leaves both files.
  auto owned = Archive::create(root / "rec");
  ASSERT_TRUE(owned.has_value()) << owned.error().full();
  const auto bytes = fixture::finished(ramp(8));
  fixture::write(root / "rec" / "microphone-part-00000000.wav", bytes);
  // The two files hold 8 and 6 samples, so an overwrite in either direction would show in the byte
  // comparison below.
  fixture::write(root / "rec" / "microphone-part-00000000.wav.open", fixture::finished(ramp(6)));
  auto c = owned->seal_fragment(root / "rec" / "microphone-part-00000000.wav.open");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "Refusing to overwrite a sealed fragment");
  EXPECT_EQ(fixture::read(root / "rec" / "microphone-part-00000000.wav"), bytes);
  EXPECT_TRUE(fs::exists(root / "rec" / "microphone-part-00000000.wav.open"));

  // A closed fragment that fails validation keeps its unfinished name.
  fixture::write(root / "rec" / "microphone-part-00000001.wav.open", fixture::provisional(ramp(6)));
  // Sealing does not repair. Recovery would correct these provisional sizes, but here they are an
  // error, because a fragment handed over as closed should already carry its final ones.
  c = owned->seal_fragment(root / "rec" / "microphone-part-00000001.wav.open");
  ASSERT_FALSE(c.has_value());
  // The full text joins the failed step and its cause with a colon, where the message alone would
  // give just one of them.
  EXPECT_EQ(c.error().full(), "Validating closed fragment: Fragment length is not finalized");
}

// The pattern is a printf-style format whose %08d takes the fragment number, so a percent sign in
// the folder's own path has to be doubled. Left single, the "% d" in "100% done" would itself be
// read as an integer conversion.
TEST(Archive, LocationPatternsDoublePercent) {
  TempDir tmp;
  auto owned = Archive::create(tmp.path() / "100% done");
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->track_location_pattern(0),
            (tmp.path() / "100%% done").string() + "/microphone-part-%08d.wav.open");
  EXPECT_EQ(owned->track_location_pattern(1),
            (tmp.path() / "100%% done").string() + "/system-part-%08d.wav.open");
}

TEST(Archive, TracksFileFormatAndReading) {
  EXPECT_EQ(archive::encode_tracks({{0, std::nullopt}, std::nullopt}),
            R"({"offsets":[0,null],"relative_drift_ppm":null})");
  // The exact length also rules out a trailing newline or added spaces.
  EXPECT_EQ(archive::encode_tracks({{0, std::nullopt}, std::nullopt}).size(), 46u);
  EXPECT_EQ(archive::encode_tracks({{7, 9}, 1.5}), R"({"offsets":[7,9],"relative_drift_ppm":1.5})");

  // Key order, unknown keys and surrounding blanks do not matter when reading.
  auto t = archive::decode_tracks(R"( {"relative_drift_ppm":1.5,"offsets":[7],"extra":true} )");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->offsets, std::vector<std::optional<std::uint64_t>>{7});
  EXPECT_EQ(t->relative_drift_ppm, 1.5);
  // The same data is accepted as a plain array, offsets first and drift second. Both elements are
  // required there, while the object form may omit the drift.
  auto arr = archive::decode_tracks(R"([[3,null],-2.5])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->relative_drift_ppm, -2.5);
  auto no_drift = archive::decode_tracks(R"({"offsets":[1,2]})");
  ASSERT_TRUE(no_drift.has_value());
  EXPECT_FALSE(no_drift->relative_drift_ppm.has_value());
  // In order: offsets missing, a repeated key, a fraction (even 1.0), a negative number, text
  // after the value, a drift given as a string, an array without its drift, and a bare number.
  for (const char* bad : {R"({"relative_drift_ppm":1})", R"({"offsets":[1],"offsets":[2]})",
                          R"({"offsets":[1.0]})", R"({"offsets":[-1]})", R"({"offsets":[1]} x)",
                          R"({"offsets":[1],"relative_drift_ppm":"1"})", "[[1]]", "7"})
    EXPECT_FALSE(archive::decode_tracks(bad).has_value()) << bad;

  TempDir tmp;
  // An empty offsets list is refused, so an archive that can be read describes at least one track.
  fs::path root = make_archive(tmp.path(), "r", R"({"offsets":[]})");
  auto bad = archive::read_tracks(root);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid archive tracks");

  // Without tracks.json: one track at 0, unless prefixed fragments exist.
  fs::path old = make_archive(tmp.path(), "old", "");
  fixture::write(old / "part-00000000.wav", fixture::finished(ramp(4)));
  auto one = archive::read_tracks(old);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->offsets, std::vector<std::optional<std::uint64_t>>{0});
  EXPECT_EQ(archive::fragment_prefixes(old), std::vector<std::string>{""});
  // A prefixed fragment shows that the recording had named tracks. Their start times cannot be
  // assumed to be 0, so the missing file is now an error.
  fixture::write(old / "system-part-00000000.wav", fixture::finished(ramp(4)));
  auto missing = archive::read_tracks(old);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Missing archive track metadata");
}

TEST(Archive, CreateConfigureAndRecordOffsets) {
  TempDir tmp;
  const fs::path root = tmp.path() / "rec";
  auto owned = Archive::create(root);
  ASSERT_TRUE(owned.has_value()) << owned.error().full();
  // Only the user may enter the folder (0700) or read the track file (0600).
  EXPECT_EQ(fixture::mode_of(root), 0700u);
  ASSERT_TRUE(owned->configure_tracks(2));
  // Offsets stay null until each track reports its start, so a crash before that leaves a file
  // that says so.
  EXPECT_EQ(fixture::read(root / "tracks.json"), R"({"offsets":[null,null],"relative_drift_ppm":null})");
  EXPECT_EQ(fixture::mode_of(root / "tracks.json"), 0600u);
  EXPECT_EQ(fixture::names(root), (std::vector<std::string>{"owner.lock", "tracks.json"}));

  // The recorder is called from two threads at once, one per track, and each call updates the one
  // shared file. Both offsets must survive in whichever order the calls arrive, so no update may
  // write back an old value for the other track.
  auto recorder = owned->start_recorder(2);
  std::thread a([&] { EXPECT_TRUE(recorder(0, 11)); });
  std::thread b([&] { EXPECT_TRUE(recorder(1, 22)); });
  a.join();
  b.join();
  EXPECT_EQ(fixture::read(root / "tracks.json"), R"({"offsets":[11,22],"relative_drift_ppm":null})");
  // JSON has no way to write NaN, so such a drift is stored as null.
  ASSERT_TRUE(archive::persist_tracks(root, {11, 22}, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(fixture::read(root / "tracks.json"), R"({"offsets":[11,22],"relative_drift_ppm":null})");

  // An existing folder is refused.
  auto again = Archive::create(root);
  ASSERT_FALSE(again.has_value());
  // So is a missing parent.
  EXPECT_FALSE(Archive::create(tmp.path() / "no" / "such").has_value());
}

TEST(Archive, OwnershipIsExclusiveAndNotInherited) {
  TempDir tmp;
  const fs::path root = tmp.path() / "rec";
  auto owned = Archive::create(root);
  ASSERT_TRUE(owned.has_value());
  // The attempt comes from the same process and still fails. Ownership belongs to the owner
  // object, not to the process as a whole.
  auto second = Archive::acquire(root);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Recording still has an owner");
  EXPECT_NE(second.error().full(), second.error().message());  // the lock's errno as the cause

  // A child started while the archive is owned must not carry the lock on.
  pid_t child;
  const char* argv[] = {"/bin/sleep", "20", nullptr};
  // A spawned child keeps every descriptor that is not marked close-on-exec, and a flock lasts
  // until the last copy of its descriptor closes. An inherited lock would therefore hold the
  // archive for as long as the child sleeps.
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // The parent lets go while the child is still running, so the acquire below succeeds only if the
  // child holds no copy of the lock.
  owned = mm::fail("released");
  auto after = Archive::acquire(root);
  EXPECT_TRUE(after.has_value()) << after.error().full();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  auto missing = Archive::acquire(tmp.path() / "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Recording directory does not exist");
}

}  // namespace
