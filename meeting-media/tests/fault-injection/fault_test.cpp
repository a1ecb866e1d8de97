// Crash safety: the helper and the archive steps are killed (or see a failing call) at every
// rename, link, fsync and write in turn. For every such point a rerun recovers, no sealed
// fragment is lost or changed, metadata is either the old or the new file, and an export
// destination is either absent or complete.
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::TempDir;

// Upper bound on the swept fault numbers. A sweep normally ends sooner, at the first run the fault
// no longer touches; in the tests that count points, a program that never gets that far leaves the
// count at 0 and fails the check after the loop.
constexpr int MAX_POINTS = 400;

// With `fault_at` 0 the helper runs without the preloaded shim, which is how the reference runs
// and reruns are made; a positive n arms the shim for point n, and `action` picks between being
// killed and seeing a failed call.
fixture::Run helper(const std::vector<std::string>& args, long fault_at = 0, const char* action = "kill") {
  std::vector<std::string> argv{MM_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  if (fault_at > 0)
    env = {std::string("LD_PRELOAD=") + MM_FAULT_SHIM, "MM_FAULT_AT=" + std::to_string(fault_at),
           std::string("MM_FAULT_ACTION=") + action};
  return fixture::run(argv, env);
}

fixture::Run driver(const std::vector<std::string>& args, long fault_at = 0) {
  std::vector<std::string> argv{MM_FAULT_DRIVER};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  if (fault_at > 0)
    env = {std::string("LD_PRELOAD=") + MM_FAULT_SHIM, "MM_FAULT_AT=" + std::to_string(fault_at)};
  return fixture::run(argv, env);
}

// The target is emptied first, because a recursive copy into an existing folder would keep
// whatever the previous fault point left there.
void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// The sealed fragments of a folder and their bytes.
std::map<std::string, std::string> sealed_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(root)) {
    std::string name = e.path().filename().string();
    // A fragment still named ".wav.open" ends in "open" and is skipped, so only sealed names are
    // collected. The size test also keeps the subtraction from wrapping on names shorter than four
    // characters.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".wav") out[name] = fixture::read(e.path());
  }
  return out;
}

// Base folder with a fragment in each state recovery can meet: sealed, open with a provisional
// header, open but already finished, and open with a header and no samples.
struct Crashable : ::testing::Test {
  TempDir tmp;
  // Members are initialised in declaration order, so `tmp` has to stay above `base`.
  fs::path base = tmp.path() / "base";
  std::vector<std::int16_t> mic0 = fixture::noise(3000, 1), mic1 = fixture::noise(2000, 2),
                            mic2 = fixture::noise(1000, 3), sys0 = fixture::noise(3000, 4);

  void SetUp() override {
    fs::create_directory(base);
    fixture::write(base / "tracks.json", R"({"offsets":[0,2400],"relative_drift_ppm":null})");
    fixture::write(base / "microphone-part-00000000.wav", fixture::finished(mic0));
    fixture::write(base / "microphone-part-00000001.wav.open", fixture::provisional(mic1));
    fixture::write(base / "microphone-part-00000002.wav.open", fixture::finished(mic2, true));
    fixture::write(base / "system-part-00000000.wav", fixture::finished(sys0));
    // The sizes differ by 0x24, the 36 header bytes a RIFF size counts besides the data. No
    // samples follow, and `recovered` has no entry for this fragment: recovery has to drop it, not
    // seal it.
    fixture::write(base / "system-part-00000001.wav.open", fixture::header(0x7FFF0024, 0x7FFF0000));
  }

  // The fragments as a complete recovery leaves them.
  std::map<std::string, std::string> recovered() const {
    // The provisional fragment gets real sizes: 2000 samples of 16 bits are 4000 data bytes, and
    // 36 + 4000 for the RIFF size. The others keep their bytes, and the open ones lose only the
    // ".open" suffix.
    return {{"microphone-part-00000000.wav", fixture::finished(mic0)},
            {"microphone-part-00000001.wav", fixture::header(36 + 4000, 4000) + fixture::pcm(mic1)},
            {"microphone-part-00000002.wav", fixture::finished(mic2, true)},
            {"system-part-00000000.wav", fixture::finished(sys0)}};
  }
};

// The microphone fragments add up to 3000 + 2000 + 1000 = 6000 frames, which at 48000 frames a
// second last 0.125 s.
const std::string INSPECTED = R"({"durationSeconds":0.125,"frames":6000,"unsealedFragments":0})"
                              "\n";

TEST_F(Crashable, RecoveryKilledOrFailingAtAnyStepRecoversOnRerun) {
  const fs::path work = tmp.path() / "work";
  const auto want = recovered();
  for (const char* action : {"kill", "fail"}) {
    SCOPED_TRACE(action);
    int points = 0;
    for (long n = 1; n <= MAX_POINTS; ++n) {
      SCOPED_TRACE(n);
      // Recovery changes the folder, so each point needs an untouched copy to start from.
      copy_folder(base, work);
      auto faulty = helper({"--inspect", work.string()}, n, action);
      // A run with the full expected answer is taken as one the fault did not reach: n lies past
      // the last step, so n - 1 points were exercised.
      if (!faulty.signaled && faulty.status == 0 && faulty.out == INSPECTED) {
        points = static_cast<int>(n - 1);
        break;
      }
      if (!faulty.signaled && faulty.status != 0) {
        // A failed call (a full disk, an I/O error) is reported, never passed over.
        EXPECT_EQ(faulty.status, 1);
        EXPECT_EQ(faulty.err.rfind("Meeting media worker: ", 0), 0u) << faulty.err;
      }
      // Whatever is sealed at that point is complete and final.
      for (const auto& [name, bytes] : sealed_files(work)) {
        // A faulted run may have sealed only some fragments, so this checks for a subset of
        // `want`; equality is required only after the rerun. The assertion also guards the `at`
        // below.
        ASSERT_TRUE(want.count(name)) << name;
        EXPECT_EQ(bytes, want.at(name)) << name;
      }
      auto rerun = helper({"--inspect", work.string()});
      ASSERT_EQ(rerun.status, 0) << rerun.err;
      EXPECT_EQ(rerun.out, INSPECTED);
      EXPECT_EQ(sealed_files(work), want);
      // Nothing the fault left behind stays: the folder holds exactly the recovered archive.
      EXPECT_EQ(fixture::names(work),
                (std::vector<std::string>{"microphone-part-00000000.wav", "microphone-part-00000001.wav",
                                          "microphone-part-00000002.wav", "owner.lock",
                                          "system-part-00000000.wav", "tracks.json"}));
    }
    EXPECT_GT(points, 10) << "the injector saw too few steps";
  }
}

TEST_F(Crashable, ExportKilledAtAnyStepLeavesNoPartialDestination) {
  // Recovers the folder first, so that the sweep meets sealed fragments and `sealed_before` is a
  // fixed reference for all rounds.
  ASSERT_EQ(helper({"--inspect", base.string()}).status, 0);
  const fs::path reference = tmp.path() / "reference.wav";
  auto clean = helper({"--export", base.string(), reference.string()});
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::string reference_bytes = fixture::read(reference);
  const auto sealed_before = sealed_files(base);

  const fs::path dest = tmp.path() / "out dir" / "export.wav";
  fs::create_directory(dest.parent_path());
  int points = 0;
  for (long n = 1; n <= MAX_POINTS; ++n) {
    SCOPED_TRACE(n);
    // Without this, the complete file from the previous round's rerun would hide what the killed
    // run left. The base folder, in contrast, is reused throughout, so an export may not alter it.
    fs::remove(dest);
    auto crashed = helper({"--export", base.string(), dest.string()}, n);
    if (!crashed.signaled) {
      points = static_cast<int>(n - 1);
      break;
    }
    if (fs::exists(dest)) {
      EXPECT_EQ(fixture::read(dest), reference_bytes);
    }
    // The killed run may already have put the destination in place, so the rerun has to succeed
    // with or without an existing file.
    auto rerun = helper({"--export", base.string(), dest.string()});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(fixture::read(dest), reference_bytes);
    EXPECT_EQ(sealed_files(base), sealed_before);
    // `rfind` with position 0 is a prefix test: the rerun must have cleared temporary files that
    // the killed run could not remove itself.
    for (const auto& name : fixture::names(base)) EXPECT_NE(name.rfind(".tmp", 0), 0u) << name;
  }
  EXPECT_GT(points, 3);
}

TEST_F(Crashable, FailingCallsDuringExportReportFailureAndCleanUp) {
  ASSERT_EQ(helper({"--inspect", base.string()}).status, 0);
  const fs::path reference = tmp.path() / "reference.wav";
  ASSERT_EQ(helper({"--export", base.string(), reference.string()}).status, 0);
  const std::string reference_bytes = fixture::read(reference);
  const fs::path dest = tmp.path() / "export.wav";
  for (long n = 1; n <= MAX_POINTS; ++n) {
    SCOPED_TRACE(n);
    fs::remove(dest);
    auto r = helper({"--export", base.string(), dest.string()}, n, "fail");
    // A destination, when there is one, is complete; a failure says so with status 1.
    if (fs::exists(dest)) {
      EXPECT_EQ(fixture::read(dest), reference_bytes);
    }
    if (r.status == 1) {
      EXPECT_EQ(r.err.rfind("Meeting media worker: ", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.status, 0);
    }
    // No rerun comes before this check, so the failing run itself has to remove its temporary
    // files.
    for (const auto& name : fixture::names(base)) EXPECT_NE(name.rfind(".tmp", 0), 0u) << name;
    if (r.status == 0 && !r.out.empty()) break;  // the fault came after the last step
  }
}

TEST_F(Crashable, SealKilledAtAnyStepIsFinishedByRecovery) {
  const fs::path work = tmp.path() / "seal";
  int points = 0;
  for (long n = 1; n <= MAX_POINTS; ++n) {
    SCOPED_TRACE(n);
    fs::remove_all(work);
    fs::create_directory(work);
    fixture::write(work / "tracks.json", R"({"offsets":[0]})");
    fixture::write(work / "microphone-part-00000000.wav.open", fixture::finished(mic0, true));
    auto crashed = driver({"seal", work.string(), (work / "microphone-part-00000000.wav.open").string()}, n);
    if (!crashed.signaled) {
      EXPECT_EQ(crashed.status, 0) << crashed.err;
      points = static_cast<int>(n - 1);
      break;
    }
    // Sealing is interrupted in the driver but completed by the helper's ordinary recovery. The
    // single fragment gives 3000 / 48000 = 0.0625 s.
    auto rerun = helper({"--inspect", work.string()});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(rerun.out, R"({"durationSeconds":0.0625,"frames":3000,"unsealedFragments":0})"
                         "\n");
    // The content is the same whether the kill came before or after the rename, since the fragment
    // was already finished when it was open.
    EXPECT_EQ(fixture::read(work / "microphone-part-00000000.wav"), fixture::finished(mic0, true));
  }
  EXPECT_GE(points, 3);
}

TEST_F(Crashable, TracksReplaceKilledAtAnyStepKeepsOldOrNew) {
  const fs::path work = tmp.path() / "tracks";
  const std::string before = R"({"offsets":[0,null],"relative_drift_ppm":null})";
  const std::string after = R"({"offsets":[5,6],"relative_drift_ppm":1.5})";
  int points = 0;
  for (long n = 1; n <= MAX_POINTS; ++n) {
    SCOPED_TRACE(n);
    fs::remove_all(work);
    fs::create_directory(work);
    fixture::write(work / "tracks.json", before);
    auto crashed = driver({"persist", work.string(), "5", "6"}, n);
    // Read straight after the run, with no recovery in between: the replacement itself has to be
    // atomic.
    const std::string now = fixture::read(work / "tracks.json");
    if (!crashed.signaled) {
      EXPECT_EQ(crashed.status, 0) << crashed.err;
      // The undisturbed run must produce the new text; otherwise a driver that never wrote
      // anything would pass the old-or-new check below.
      EXPECT_EQ(now, after);
      points = static_cast<int>(n - 1);
      break;
    }
    EXPECT_TRUE(now == before || now == after) << now;
  }
  EXPECT_GE(points, 3);
}

}  // namespace
