// The composer screenshot: the interactive capture tool (maim in selection mode: the user
// drags a region or clicks a window, or presses Escape) writes a PNG into a private temporary
// folder, and its bytes go to the composer. The program's own windows can be hidden while the
// user chooses; they are shown again (and "main" focused) before the answer leaves, whatever
// the outcome. One capture at a time: a second call while one runs answers null at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace composer_screenshot {

// True from the start of a call until its capture has ended, whatever the outcome.
extern std::atomic<bool> capturing;

// The window operations a capture needs (the shell hops each one to the main thread).
struct WindowShell {
  std::function<std::vector<std::string>()> labels;
  std::function<std::optional<bool>(const std::string&)> visible;  // none: no such window
  std::function<bool(const std::string&)> hide;
  std::function<bool(const std::string&)> show;
  std::function<bool(const std::string&)> focus;

  static WindowShell of(const shell::AppHandle& app);
};

// Puts the windows back when destroyed: shows the ones it hid, then focuses "main" when it
// was visible at the start.
class WindowRestore {
 public:
  static std::expected<WindowRestore, std::string> prepare(const WindowShell& shell, bool hide);

  WindowRestore(WindowRestore&& other) noexcept;
  WindowRestore& operator=(WindowRestore&&) = delete;
  WindowRestore(const WindowRestore&) = delete;
  WindowRestore& operator=(const WindowRestore&) = delete;
  ~WindowRestore();

 private:
  WindowRestore(const WindowShell& shell, bool hide) : shell_(&shell), hidden_(hide) {}
  const WindowShell* shell_;
  std::vector<std::string> windows_;
  bool hidden_;
  bool active_ = true;
};

using Capture = std::optional<std::vector<std::uint8_t>>;

// The capture file's bytes when the tool succeeded and wrote a PNG; none when it wrote
// nothing (cancelled) or an empty file; "Invalid screenshot output" otherwise.
std::expected<Capture, std::string> read_capture(const std::filesystem::path& path, bool succeeded);

// One whole capture, blocking until the user has chosen (or the tool's deadline).
std::expected<Capture, std::string> capture_composer_screenshot(const WindowShell& shell, bool hide);

// The interactive capture tool (a build setting).
std::string capture_tool();
// How long the tool may run before it is ended (the user may take a while).
std::chrono::milliseconds tool_deadline();

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Replace the tool and its deadline (empty/zero: back to the build's own).
void set_capture_tool(std::string path);
void set_tool_deadline(std::chrono::milliseconds deadline);
}  // namespace testing
#endif

}  // namespace composer_screenshot
