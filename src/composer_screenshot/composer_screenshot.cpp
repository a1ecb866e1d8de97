/*
 * Lets the user pick a part of the screen with an external program and returns the PNG bytes.
 * capture_composer_screenshot claims the capturing flag, records and perhaps hides the windows,
 * checks the permission, runs the tool on a file in a private folder and reads that file back.
 * Undoing all this is left to destructors, so the order of the local variables matters: the folder
 * goes first, then the windows return, then the flag clears. The tool and its deadline come from a
 * shared, locked set of overrides or else from built-in values.
 */
#include "composer_screenshot/composer_screenshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "base/temp_folders.hpp"
#include "permissions/permissions.hpp"
#include "common/scope_exit.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"

#ifndef TOVRANE_SCREENSHOT_TOOL
#define TOVRANE_SCREENSHOT_TOOL "/usr/bin/maim"
#endif

namespace composer_screenshot {

std::atomic<bool> capturing{false};

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::chrono::minutes DEFAULT_DEADLINE{5};

auto log() {
  return logging::get("composer_screenshot");
}

// An empty tool or a deadline of zero means no override. Take the mutex for each access, as
// captures may run on pool threads.
struct Overrides {
  std::mutex mutex;
  std::string tool;
  std::chrono::milliseconds deadline{0};
};
Overrides& overrides() {
  static Overrides o;
  return o;
}

// The capture's private folder (mode 0700) in the system's temporary folder, removed with its
// contents when the capture ends.
constexpr std::string_view CAPTURE_FOLDER_PREFIX = "tovrane-screenshot-";

// False is not an error: it covers a tool that exited without success and one that ran past its
// deadline, and read_capture then judges by the file. The error side is for a tool that could not
// be started or waited for.
std::expected<bool, std::string> run_tool(const fs::path& file) {
  process::SpawnOptions options;
  options.program = capture_tool();
  // The path is ours and absolute, so it never sits where the tool reads an option.
  options.args = {"--select", "--hidecursor", "--quiet", "--noopengl", "--format=png", file.string()};
  options.in = process::Stdio::null;
  options.out = process::Stdio::inherit;
  options.err = process::Stdio::inherit;
  options.new_process_group = true;
  auto child = TRY(process::spawn(options));
  const auto status = TRY(child.wait_for(tool_deadline()));
  // No status means the deadline passed. After the false below, a missing or empty file still
  // counts as cancelled, while a partly written one is reported as invalid output.
  if (!status) {
    log()->warn("[Screenshot] The capture tool did not finish within {} ms; ending it",
                tool_deadline().count());
    (void)child.end({});
    return false;
  }
  return status->success();
}

}  // namespace

// Each function holds its own copy of the handle, so the result does not depend on the lifetime of
// app.
WindowShell WindowShell::of(const shell::AppHandle& app) {
  return WindowShell{
      [app] { return app.window_labels(); },
      [app](const std::string& label) { return app.window_visible(label); },
      [app](const std::string& label) { return app.hide_window(label); },
      [app](const std::string& label) { return app.show_window(label); },
      [app](const std::string& label) { return app.focus_window(label); },
  };
}

std::expected<WindowRestore, std::string> WindowRestore::prepare(const WindowShell& shell, bool hide) {
  // The guard exists before the first window is hidden, so an early return undoes a half-finished
  // job. If two windows are visible and hiding the second fails, the destructor shows both. The
  // guard keeps a pointer to shell, which must outlive it.
  WindowRestore guard(shell, hide);
  for (const std::string& label : shell.labels()) {
    auto visible = shell.visible(label);
    if (!visible) return std::unexpected(fmt::format("window not found: {}", label));
    // Only windows visible now are recorded; one that was already hidden must not appear after the
    // capture.
    if (*visible) guard.windows_.push_back(label);
  }
  if (hide) {
    for (const std::string& label : guard.windows_) {
      if (!shell.hide(label)) return std::unexpected(fmt::format("window not found: {}", label));
    }
  }
  return guard;
}

// Returning the guard from prepare moves it. Clearing active_ in the source leaves one object in
// charge; otherwise the emptied temporaries would also act as guards when destroyed.
WindowRestore::WindowRestore(WindowRestore&& other) noexcept
    : shell_(other.shell_),
      windows_(std::move(other.windows_)),
      hidden_(other.hidden_),
      active_(other.active_) {
  other.active_ = false;
}

WindowRestore::~WindowRestore() {
  if (!active_) return;
  if (hidden_) {
    for (const std::string& label : windows_) {
      if (!shell_->show(label))
        log()->error("[Screenshot] Could not restore window: window not found: {}", label);
    }
  }
  // A separate loop, so that "main" gets the focus after the last window is shown. It also runs
  // when nothing was hidden.
  for (const std::string& label : windows_) {
    if (label == "main" && !shell_->focus(label)) {
      log()->error("[Screenshot] Could not restore main focus: window not found: {}", label);
    }
  }
}

std::expected<Capture, std::string> read_capture(const fs::path& path, bool succeeded) {
  const sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A tool that was cancelled leaves no file, so a missing one is an empty capture and not a
    // failure.
    if (errno == ENOENT) return Capture{};
    return std::unexpected(sys::errno_message());
  }
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(sys::errno_message());
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  if (bytes.empty()) return Capture{};
  // The size test must come first, because std::equal reads 8 bytes from bytes without checking
  // its end. A 5-byte file is therefore invalid output, as is a proper PNG from a tool that did
  // not succeed.
  if (succeeded && bytes.size() >= PNG_SIGNATURE.size() &&
      std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), bytes.begin())) {
    return Capture{std::move(bytes)};
  }
  return std::unexpected(std::string("Invalid screenshot output"));
}

std::expected<Capture, std::string> capture_composer_screenshot(const WindowShell& shell, bool hide) {
  bool expected = false;
  // Test and claim are one atomic step, so of two simultaneous calls only one goes on. The refused
  // call returns before claim exists and so cannot clear the other's flag.
  if (!capturing.compare_exchange_strong(expected, true)) return Capture{};
  // Clears capturing when the claimed capture ends, on every way out.
  const sys::ScopeExit claim([] { capturing.store(false); });
  // Declared after the claim, so the windows are back before the flag clears.
  const WindowRestore restore = TRY(WindowRestore::prepare(shell, hide));

  if (!permissions::ensure_screen_recording_access()) {
    return std::unexpected(std::string("screenshot_permission_required"));
  }
  const temp_folders::LockedFolder folder = TRY(temp_folders::LockedFolder::create(CAPTURE_FOLDER_PREFIX));
  const fs::path file = folder.path() / "capture.png";
  // The bytes are in memory before folder is destroyed and the file disappears with it.
  return read_capture(file, TRY(run_tool(file)));
}

std::string capture_tool() {
  {
    std::lock_guard lock(overrides().mutex);
    // The returned copy is made while the lock is still held.
    if (!overrides().tool.empty()) return overrides().tool;
  }
  return TOVRANE_SCREENSHOT_TOOL;
}

std::chrono::milliseconds tool_deadline() {
  {
    std::lock_guard lock(overrides().mutex);
    // Zero and negative values fall through to the default of 5 minutes, 300000 ms.
    if (overrides().deadline.count() > 0) return overrides().deadline;
  }
  return DEFAULT_DEADLINE;
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_capture_tool(std::string path) {
  std::lock_guard lock(overrides().mutex);
  overrides().tool = std::move(path);
}
void set_tool_deadline(std::chrono::milliseconds deadline) {
  std::lock_guard lock(overrides().mutex);
  overrides().deadline = deadline;
}
}  // namespace testing
#endif

}  // namespace composer_screenshot
