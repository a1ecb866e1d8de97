// One-shot runs against the scripted stand-in helper: caps, budget, exit texts and streams that
// stay open after the exit.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "meeting_audio_commands/asset_commands.hpp"
#include "support.hpp"
#include "meeting_media_host/utility.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media_host_test::TempDir;

std::expected<std::string, std::string> run_fake(const std::string& scenario,
                                                 std::chrono::milliseconds budget = 10s,
                                                 const char* delay_ms = nullptr,
                                                 const fs::path& hold_until = {}) {
  TempDir dir;
  auto prepared = media_host_test::fake_command(dir.path(), scenario);
  prepared.command.args = {"--inspect", (dir.path() / "archive").string()};
  if (delay_ms) prepared.command.env->set("FAKE_MEDIA_DELAY_MS", delay_ms);
  if (!hold_until.empty()) prepared.command.env->set("FAKE_MEDIA_HOLD_UNTIL", hold_until.string());
  return utility::run_background(std::move(prepared.command), budget);
}

TEST(MediaHostUtility, OutputComesBackUnchanged) {
  auto out = run_fake("grandchild_stdout", 10s, "0");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "{}\n");
  out = run_fake("print:65536");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->size(), 65536u);
}

TEST(MediaHostUtility, FailureTexts) {
  struct Case {
    const char* scenario;
    std::string text;
  };
  const Case cases[] = {
      {"exit1_stderr", "Meeting media worker: broken archive\xEF\xBF\xBD\n"},
      // Without a word on standard error, the exit status is the text.
      {"exit1_silent", "Media utility exited exit status: 1"},
      {"killed", "Media utility exited signal: 9 (SIGKILL)"},
      {"stderr:8193", "Media utility exceeded its time or output budget"},
  };
  for (const auto& c : cases) {
    auto out = run_fake(c.scenario);
    ASSERT_FALSE(out) << c.scenario;
    // An 8,193-byte standard error is refused whether its overflow is seen before or at the exit.
    if (std::string_view(c.scenario).starts_with("stderr:") && out.error() == "Media utility output overflow")
      continue;
    EXPECT_EQ(out.error(), c.text) << c.scenario;
  }
}

TEST(MediaHostUtility, AnExportKilledWithoutAWordRejectsTheFinalizeWithItsExit) {
  TempDir dir;
  const fs::path wav = dir.path() / "record.wav";
  fs::create_directories(meeting_audio_commands::segments_path(wav));
  auto prepared = media_host_test::fake_command(dir.path(), "killed");
  auto finalized = meeting_audio_commands::finalize_recording_asset(std::move(prepared.command), wav);
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error(), "Media utility exited signal: 9 (SIGKILL)");
}

TEST(MediaHostUtility, AFinalizeNeedsAnArchiveOrAWavFile) {
  TempDir dir;
  const fs::path wav = dir.path() / "record.wav";
  // The stand-in helper succeeds for whatever it is asked: only the missing audio refuses.
  auto prepared = media_host_test::fake_command(dir.path(), "print:0");
  auto finalized = meeting_audio_commands::finalize_recording_asset(prepared.command, wav);
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error(), "Recording has neither an archive nor a WAV file");
  // The WAV file alone is validated.
  std::ofstream(wav) << "RIFF";
  finalized = meeting_audio_commands::finalize_recording_asset(prepared.command, wav);
  ASSERT_TRUE(finalized) << finalized.error();
  EXPECT_EQ((*finalized)["partial"], false);
}

TEST(MediaHostUtility, OutputOverflowIsRefused) {
  // Seen while the helper still runs: it is killed at once, long before the budget.
  auto out = run_fake("print_then_sleep:65537", 60s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Media utility exceeded its time or output budget");
  // Seen at the exit: whichever comes first, the run fails.
  out = run_fake("print:65537");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error() == "Media utility exceeded its time or output budget" ||
              out.error() == "Media utility output overflow")
      << out.error();
  // The bounded read itself.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([fd = fds[1]] {
    std::string bytes(65537, 'x');
    (void)::write(fd, bytes.data(), bytes.size());
    ::close(fd);
  });
  EXPECT_EQ(utility::read(sys::UniqueFd(fds[0]), 65536).error(), "Media utility output overflow");
  writer.join();
}

TEST(MediaHostUtility, BudgetKillsTheHelper) {
  auto out = run_fake("sleep", 300ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Media utility exceeded its time or output budget");
}

TEST(MediaHostUtility, OutputHeldOpenByAGrandchild) {
  // The grandchild holds the output until the run has answered, however long the machine takes.
  TempDir hold;
  const fs::path released = hold.path() / "released";
  auto out = run_fake("grandchild_stdout", 10s, nullptr, released);
  std::ofstream(released) << "";
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Media output did not close");
}

TEST(MediaHostUtility, ProgramThatCannotStart) {
  process::SpawnOptions command;
  command.program = "/nonexistent/tovrane-meeting-media";
  auto out = utility::run(command, 1s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "No such file or directory");
}

}  // namespace
