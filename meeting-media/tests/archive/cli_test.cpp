// The helper's command line, run as a program: usage and failure texts, exit statuses and the
// one-shot result lines.
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <thread>

#include "fixture.hpp"
#include "base/console.hpp"
#include "base/startup.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::TempDir;

// Runs the built helper as a child process and compares its exit status, standard output and
// standard error with exact texts. The function below puts the program's path before the
// arguments; tests that close or redirect streams or set a time limit call fixture::run
// themselves. Archives are written by hand beforehand, so the helper finds them as an earlier
// recording would have left them. The last test stands apart: it runs in this process and points
// its own standard error at a file while several threads write diagnostics.
fixture::Run helper(std::vector<std::string> args) {
  args.insert(args.begin(), MM_HELPER);
  return fixture::run(args);
}

// A refused command line exits with 1, prints nothing on standard output and puts exactly one
// prefixed line on standard error.
TEST(Cli, CommandLineErrors) {
  const std::string usage = "Usage: tovrane-meeting-media --record NEW_DIRECTORY [--system]";
  // The rows also fix which complaint wins. A lone mode gets the usage text, and a bad third
  // argument is reported before an unknown mode: "--foo a --bar" names the option, while "--foo a
  // --system" gets past that check and names the mode. Options are case-sensitive, so --System is
  // unknown.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, usage},
      {{"--inspect"}, usage},
      {{"--record"}, usage},
      {{"--check-runtime", "x"}, "Runtime check takes no arguments"},
      {{"--check-runtime", "x", "y"}, "Runtime check takes no arguments"},
      {{"--inspect", "a", "b"}, "Inspection takes one archive path"},
      {{"--discard", "a", "b"}, "Discard takes one archive path"},
      {{"--validate-wav", "a", "b"}, "WAV validation takes one path"},
      {{"--export", "a"}, "Export requires a destination"},
      {{"--export", "a", "b", "c"}, "Too many arguments"},
      {{"--record", "a", "--System"}, "Unknown capture option"},
      {{"--recordx", "a"}, "An explicit supported capture mode is required"},
      {{"--foo", "a", "--bar"}, "Unknown capture option"},
      {{"--foo", "a", "--system"}, "An explicit supported capture mode is required"},
  };
  for (const auto& [args, text] : cases) {
    auto r = helper(args);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Meeting media worker: " + text + "\n");
  }
}

// The modes run one after another on a single archive and depend on what the earlier ones left, so
// their order matters. Discard comes near the end because it removes the audio.
TEST(Cli, OneShotModes) {
  TempDir tmp;
  const fs::path root = tmp.path() / "rec";
  fs::create_directory(root);
  fixture::write(root / "tracks.json", R"({"offsets":[0,null],"relative_drift_ppm":null})");
  std::vector<std::int16_t> half(48000, 7);
  fixture::write(root / "microphone-part-00000000.wav", fixture::finished(half, true));
  // The second half still has provisional header sizes. Inspecting recovers the archive first,
  // which is why both halves are counted and no unsealed fragment is reported.
  fixture::write(root / "microphone-part-00000001.wav.open", fixture::provisional(half));

  auto inspect = helper({"--inspect", root.string()});
  EXPECT_EQ(inspect.status, 0) << inspect.err;
  // Two fragments of 48 000 samples make 96 000 frames, which is 2.0 seconds at 48 kHz. This line
  // spells its keys differently from the export receipt, and whoever reads them depends on both
  // spellings.
  EXPECT_EQ(inspect.out, R"({"durationSeconds":2.0,"frames":96000,"unsealedFragments":0})"
                         "\n");
  EXPECT_EQ(inspect.err, "");

  const fs::path dest = tmp.path() / "out.wav";
  auto exported = helper({"--export", root.string(), dest.string()});
  EXPECT_EQ(exported.status, 0) << exported.err;
  // The export counts as partial because the archive has no terminal.json, though all of its audio
  // is there.
  EXPECT_EQ(exported.out, R"({"frames":96000,"partial":true,"unsealed_fragments":0,"version":1})"
                          "\n");

  auto valid = helper({"--validate-wav", dest.string()});
  EXPECT_EQ(valid.status, 0);
  EXPECT_EQ(valid.out, R"({"valid":true,"version":1})"
                       "\n");
  auto invalid = helper({"--validate-wav", (root / "tracks.json").string()});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.err, "Meeting media worker: Fragment is not a RIFF WAV\n");
  EXPECT_EQ(invalid.out, "");

  // Unfinished fragments that recovery must leave block a complete export.
  fixture::write(root / "microphone-part-00000002.wav.open", "short");
  auto blocked = helper({"--export", root.string(), (tmp.path() / "b.wav").string()});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err,
            "Meeting media worker: Recording has unfinished fragments; complete export is unavailable\n");
  // The refusal must come before the destination is created.
  EXPECT_FALSE(fs::exists(tmp.path() / "b.wav"));

  auto discarded = helper({"--discard", root.string()});
  EXPECT_EQ(discarded.status, 0) << discarded.err;
  EXPECT_EQ(discarded.out, R"({"discarded":true,"version":1})"
                           "\n");
  // The folder outlives the discard with a marker in it, so a later call can tell a discarded
  // recording from one that never existed.
  auto after = helper({"--inspect", root.string()});
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.err, "Meeting media worker: Recording was discarded\n");

  auto missing = helper({"--inspect", (tmp.path() / "none").string()});
  EXPECT_EQ(missing.err, "Meeting media worker: Recording directory does not exist\n");
}

TEST(Cli, DiscardWhileAnotherProcessOwnsChangesNothing) {
  TempDir tmp;
  const fs::path root = tmp.path() / "rec";
  fs::create_directory(root);
  fixture::write(root / "tracks.json", R"({"offsets":[0]})");
  fixture::write(root / "microphone-part-00000000.wav", fixture::finished({1, 2, 3}));

  // Another process holds the ownership lock.
  int ready_fds[2], release_fds[2];
  ASSERT_EQ(::pipe(ready_fds), 0);
  sys::UniqueFd ready_read(ready_fds[0]), ready_write(ready_fds[1]);
  ASSERT_EQ(::pipe(release_fds), 0);
  sys::UniqueFd release_read(release_fds[0]), release_write(release_fds[1]);
  pid_t owner = ::fork();
  if (owner == 0) {
    // Without this the child would hold a write end of the pipe it reads from, and would never see
    // it close.
    release_write.reset();  // the owner holds on until the test closes its end
    int fd = ::open((root / "owner.lock").c_str(), O_RDWR | O_CREAT, 0666);
    // A non-blocking attempt makes a failed lock arrive as 'n' in place of a hang.
    char c = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(ready_write.get(), &c, 1);
    (void)!::read(release_read.get(), &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Waiting for this byte ensures the lock is held before the helper starts.
  ASSERT_EQ(::read(ready_read.get(), &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The listing is taken once the child has created owner.lock, so the comparison after the
  // refused discard includes that file.
  const auto before = fixture::names(root);

  auto r = helper({"--discard", root.string()});
  EXPECT_EQ(r.status, 1);
  // Only the beginning is compared, since the system's error text follows it.
  EXPECT_EQ(r.err.rfind("Meeting media worker: Recording still has an owner: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fixture::names(root), before);
  EXPECT_EQ(fixture::read(root / "microphone-part-00000000.wav"), fixture::finished({1, 2, 3}));

  auto inspect = helper({"--inspect", root.string()});
  EXPECT_EQ(inspect.status, 1);

  // Closing the last write end ends the child's read. The child exits, its lock goes with it, and
  // the wait below makes sure of that before the next discard.
  release_write.reset();
  ::waitpid(owner, nullptr, 0);
  auto later = helper({"--discard", root.string()});
  EXPECT_EQ(later.status, 0) << later.err;
}

// A one-track archive of one sealed fragment (48 000 frames).
void one_track_archive(const fs::path& root) {
  fs::create_directory(root);
  fixture::write(root / "tracks.json", R"({"offsets":[0]})");
  // At two bytes per sample this is 96 000 bytes of audio, the size that exports of this archive
  // are checked against.
  fixture::write(root / "microphone-part-00000000.wav",
                 fixture::finished(std::vector<std::int16_t>(48000, 5)));
}

// A standard stream the parent left closed is never handed to an archive file: nothing meant
// for it lands in `owner.lock`, and a write to it fails as on a closed stream.
TEST(Cli, ClosedStandardStreamsAreNeverAnArchiveFile) {
  struct Case {
    const char* name;
    bool close_stdout, close_stderr;
    int status;
    std::string out, err;
  };
  const std::string receipt = R"({"frames":48000,"partial":true,"unsealed_fragments":0,"version":1})"
                              "\n";
  // A closed stream receives nothing, so with both closed the exit status alone tells of the
  // failure. A lost diagnostic does not fail the export, but a lost result line does.
  const Case cases[] = {
      // The export writes its evidence diagnostic while it owns the archive.
      {"standard error closed", false, true, 0, receipt, ""},
      {"standard output closed", true, false, 1, "",
       "capture_evidence_failed: Is a directory (os error 21)\n"
       "Meeting media worker: Cannot write the result: Bad file descriptor (os error 9)\n"},
      {"both closed", true, true, 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = tmp.path() / "rec";
    one_track_archive(root);
    // Removing a folder in place of the evidence fails: one diagnostic line, the export goes on.
    fs::create_directory(root / "capture-evidence.bin");
    // The system hands out the lowest free descriptor number. With 1 or 2 closed at start, the
    // first file the helper opened could take that number, and text meant for the stream would end
    // up inside it.
    fixture::RunOptions options;
    options.close_stdout = c.close_stdout;
    options.close_stderr = c.close_stderr;
    auto r =
        fixture::run({MM_HELPER, "--export", root.string(), (tmp.path() / "out.wav").string()}, {}, options);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Stray output would show up here as content in a lock file that should hold none.
    EXPECT_EQ(fixture::read(root / "owner.lock"), "");
    // The audio is complete in all three cases: a 44-byte header and 96 000 data bytes. Status 1
    // therefore does not mean that no file was written.
    EXPECT_EQ(fixture::read(tmp.path() / "out.wav").size(), 44u + 96000u);
  }
  // With standard error open, the same export shows the diagnostic there.
  TempDir tmp;
  const fs::path root = tmp.path() / "rec";
  one_track_archive(root);
  fs::create_directory(root / "capture-evidence.bin");
  auto r = helper({"--export", root.string(), (tmp.path() / "out.wav").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "capture_evidence_failed: Is a directory (os error 21)\n");
}

// A result line that cannot be written fails the mode, whatever the mode did before.
TEST(Cli, UnwrittenResultIsAFailure) {
  TempDir tmp;
  const fs::path root = tmp.path() / "rec";
  one_track_archive(root);
  const fs::path out = tmp.path() / "out.wav";
  // Discard has to come last, because the other modes need the audio it deletes.
  const std::vector<std::string> cases[] = {
      {"--inspect", root.string()},
      {"--export", root.string(), out.string()},
      {"--validate-wav", (root / "microphone-part-00000000.wav").string()},
      {"--discard", root.string()},
  };
  fixture::RunOptions full;
  // This device opens normally and fails every write with "no space left", so only the writing of
  // the result goes wrong.
  full.stdout_file = "/dev/full";
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{MM_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = fixture::run(argv, {}, full);
    // By this point the export has saved its file and the discard has emptied the folder, yet both
    // must report failure because the caller never got the answer.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Meeting media worker: Cannot write the result: No space left on device (os error 28)\n");
  }
}

// A FIFO where the archive (or the command line) names a file would block its open until a
// writer came, with the archive owned meanwhile: it is refused at once, as is any other file
// that is not a regular one, and `owner.lock` is never opened through a link.
TEST(Cli, ArchiveFilesMustBeRegularFiles) {
  struct Case {
    const char* name;
    std::string fifo;               // the entry of the archive made a FIFO ("" for none)
    std::vector<std::string> args;  // after the mode, "ARCHIVE" standing for the folder
    std::string err;
  };
  const Case cases[] = {
      {"tracks.json", "tracks.json", {"--inspect", "ARCHIVE"}, "tracks.json is not a regular file"},
      {"sealed fragment, inspect",
       "microphone-part-00000000.wav",
       {"--inspect", "ARCHIVE"},
       "microphone-part-00000000.wav is not a regular file"},
      {"sealed fragment, export",
       "microphone-part-00000000.wav",
       {"--export", "ARCHIVE", "OUT"},
       "microphone-part-00000000.wav is not a regular file"},
      {"owner.lock", "owner.lock", {"--inspect", "ARCHIVE"}, "owner.lock is not a regular file"},
      {"owner.lock, discard", "owner.lock", {"--discard", "ARCHIVE"}, "owner.lock is not a regular file"},
      {"validated file", "in.wav", {"--validate-wav", "ARCHIVE/in.wav"}, "in.wav is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = tmp.path() / "rec";
    one_track_archive(root);
    // Removing a name that does not exist is not an error. The archive starts without owner.lock
    // and in.wav, so for those rows this does nothing.
    fs::remove(root / c.fifo);
    ASSERT_EQ(::mkfifo((root / c.fifo).c_str(), 0600), 0);
    std::vector<std::string> argv{MM_HELPER};
    for (std::string arg : c.args) {
      // Only the first seven characters are replaced, so "ARCHIVE/in.wav" becomes a path inside
      // the folder.
      if (arg.rfind("ARCHIVE", 0) == 0) arg.replace(0, 7, root.string());
      if (arg == "OUT") arg = (tmp.path() / "out.wav").string();
      argv.push_back(arg);
    }
    fixture::RunOptions options;
    // An open that waited for a writer would hang for good. The limit turns that into a failed
    // check of timed_out.
    options.limit = std::chrono::seconds(20);
    auto r = fixture::run(argv, {}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Meeting media worker: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "out.wav"));
  }

  // `owner.lock` as a link to a file elsewhere: neither created nor locked there.
  TempDir tmp;
  const fs::path root = tmp.path() / "rec";
  one_track_archive(root);
  const fs::path elsewhere = tmp.path() / "elsewhere";
  // The target does not exist, so an open that followed the link and was allowed to create files
  // would make it. The check at the end looks for exactly that.
  fs::create_symlink(elsewhere, root / "owner.lock");
  auto r = helper({"--inspect", root.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Meeting media worker: Too many levels of symbolic links (os error 40)\n");
  EXPECT_FALSE(fs::exists(elsewhere));
}

// Both ways of writing a diagnostic are mixed, so their lines must stay whole against each other
// as well as among themselves.
TEST(Diagnostics, LinesFromManyThreadsStayWhole) {
  TempDir tmp;
  const fs::path log = tmp.path() / "stderr";
  sys::UniqueFd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(file);
  // Descriptor 2 belongs to the whole process. This copy lets the test put the real standard error
  // back afterwards.
  sys::UniqueFd saved(::dup(2));
  ::dup2(file.get(), 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Odd threads write stages and even ones write diagnostics with codes 70, 72, 74 and 76,
        // which all match the "code=7" prefix looked for below.
        if (t % 2)
          startup::stage("microphone_first_buffer");
        else
          console::diagnostic("native_watchdog_exit code={} reason=stall elapsed_ms={}", 70 + t, i);
      }
    });
  // All threads must finish before descriptor 2 is restored, or late lines would miss the file.
  for (auto& th : threads) th.join();
  ::dup2(saved.get(), 2);

  std::istringstream lines(fixture::read(log));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(line == "native_startup_stage microphone_first_buffer" ||
                line.rfind("native_watchdog_exit code=7", 0) == 0)
        << line;
  }
  // Eight threads write 200 lines each. Two lines run together could still begin correctly, but
  // would make the count fall short.
  EXPECT_EQ(count, 1600);
}

}  // namespace
