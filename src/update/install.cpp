#include "update/install.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "base/threads.hpp"
#include "base/text.hpp"
#include "update/check.hpp"
#include "update/download_files.hpp"
#include "update/install_tree.hpp"
#include "update/signature.hpp"
#include "update/signature_fetch.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

// One install at a time: two would unpack, copy and exchange the same folders.
std::mutex INSTALL_LOCK;

constexpr std::string_view UNPACK_PREFIX = "tovrane_update_mount.";

constexpr const char* STEP_VERIFY = "verify_signature";
constexpr const char* STEP_MOUNT = "mount_dmg";
constexpr const char* STEP_FIND = "find_app";
constexpr const char* STEP_LOCATE = "locate_bundle";
constexpr const char* STEP_COPY = "copy_and_elevate";

// How long the opener may take before its waiter stops waiting for it.
constexpr auto OPENER_WAIT = std::chrono::seconds(60);

std::string path_text(const fs::path& path) {
  return text::lossy_utf8(path.native());
}

// A step's failure: its detail, and whether the image may still be opened by hand.
struct StepFailure {
  UpdateInstallFailureDetail detail;
  // The verified image is one this program must not install (an older release): it is deleted
  // and not offered for a manual install either.
  bool refused = false;
};

StepFailure step_failure(const char* step, std::optional<int> exit_code, std::string_view text) {
  return {format_command_failure_detail(step, exit_code, text)};
}

// The private folder the image is unpacked into; removed whatever happens ("detach").
class UnpackFolder {
 public:
  static std::expected<UnpackFolder, std::string> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    remove_stale(base);
    // mkdtemp makes the folder 0700: nobody else can change the tree between unpacking and copying.
    std::string pattern = (base / fmt::format("{}XXXXXX", UNPACK_PREFIX)).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::unexpected(fmt::format("Failed to create unpack folder: {}", std::strerror(errno)));
    return UnpackFolder(pattern);
  }
  UnpackFolder(UnpackFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  UnpackFolder& operator=(UnpackFolder&&) = delete;
  ~UnpackFolder() { detach(); }

  const fs::path& path() const { return path_; }
  fs::path image_root() const { return path_ / "image"; }
  void detach() {
    if (!path_.empty()) remove_unpacked_tree(std::exchange(path_, {}));
  }

 private:
  explicit UnpackFolder(fs::path path) : path_(std::move(path)) {}

  // Unpack folders of ours that an install interrupted by a crash left behind (installs run one
  // at a time, so none of them is in use). Another user's folders are left alone.
  static void remove_stale(const fs::path& base) {
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().starts_with(UNPACK_PREFIX)) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
        remove_unpacked_tree(it->path());
    }
  }
  fs::path path_;
};

// Unpacks the verified copy, finds the new tree, checks its version, locates the installed one
// and replaces it.
std::optional<StepFailure> unpack_and_replace(const UnpackFolder& folder, const fs::path& verified,
                                              const std::expected<fs::path, std::string>& running) {
  if (auto failed = run_command_capture("unsquashfs", {"-no-progress", "-no-xattrs", "-d",
                                                       path_text(folder.image_root()), path_text(verified)}))
    return step_failure(STEP_MOUNT, failed->exit_code, failed->text);

  auto tree = find_image_tree(folder.image_root());
  if (!tree) return step_failure(STEP_FIND, std::nullopt, tree.error());
  // The version is read from the verified tree itself: the signature covers it, the file name
  // does not. An older signed release is refused, whatever name it was served under.
  if (auto newer = check_tree_is_newer(*tree, current_version()); !newer) {
    auto failure = step_failure(STEP_FIND, std::nullopt, newer.error());
    failure.refused = true;
    return failure;
  }

  if (!running)
    return step_failure(STEP_LOCATE, std::nullopt,
                        fmt::format("Failed to get current exe path: {}", running.error()));
  const fs::path& executable = *running;
  auto installed = locate_install_folder(executable);
  if (!installed) return step_failure(STEP_LOCATE, std::nullopt, installed.error());

  if (can_write_into(installed->parent_path())) {
    if (auto replaced = replace_install_folder(*tree, *installed); !replaced)
      return step_failure(STEP_COPY, std::nullopt, fmt::format("copy: {}", replaced.error()));
  } else {
    // The copier trusts nothing prepared here: it is handed the verified image (not the
    // unpacked tree) and verifies, unpacks and checks it again as root. pkexec runs it directly
    // with its arguments: no shell reads the paths, so a name holding quotes or `$(...)` is just
    // a name.
    const fs::path program = executable.parent_path() / APPLY_UPDATE_PROGRAM;
    if (auto failed =
            run_command_capture("pkexec", {path_text(program), path_text(verified), path_text(*installed)}))
      return step_failure(STEP_COPY, failed->exit_code, failed->text);
  }
  console::out("✅ Linux auto-install complete: {}", path_text(*installed));
  return std::nullopt;
}

// Hands the image to the desktop's opener without waiting for it; the error text when it could
// not be started.
std::optional<std::string> open_for_manual_install(const fs::path& image) {
  process::SpawnOptions options;
  options.program = "xdg-open";
  options.args = {path_text(image)};
  options.in = process::Stdio::null;
  options.new_process_group = true;
  auto child = process::spawn(options);
  if (!child) return fmt::format("Failed to open installer: {}", child.error());
  // Reaped by a waiter of its own, so the command's answer does not wait for the opener.
  auto waiter = threads::spawn_thread("update opener waiter", [child = std::move(*child)]() mutable {
    (void)child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(OPENER_WAIT));
  });
  (void)waiter;
  return std::nullopt;
}

UpdateInstallResult manual_fallback(const fs::path& image, UpdateInstallFailureDetail detail) {
  const std::string summary = detail.command_error.value_or(fmt::format("step {} failed", detail.step));
  console::out("⚠️  Auto-install failed ({}): {}, falling back to manual", detail.step, summary);
  UpdateInstallResult result;
  result.auto_installed = false;
  result.message = fmt::format("Auto-install failed at {} ({}). Installer opened, please install manually.",
                               detail.step, summary);
  auto open_error = open_for_manual_install(image);
  if (open_error) console::err("⚠️  Fallback open installer failed: {}", *open_error);
  result.failure_detail = std::move(detail);
  result.fallback_opened = !open_error.has_value();
  result.fallback_open_error = std::move(open_error);
  return result;
}

// A bad signature (the bytes are not ours) or a release that must not be installed: the download
// is deleted and never opened.
UpdateInstallResult rejected_image(const fs::path& image, UpdateInstallFailureDetail detail) {
  const std::string summary = detail.command_error.value_or(fmt::format("step {} failed", detail.step));
  remove_installer_files(image);
  console::out("⚠️  Auto-install failed ({}): {}; the download was deleted", detail.step, summary);
  UpdateInstallResult result;
  result.auto_installed = false;
  result.message = fmt::format(
      "Auto-install failed at {} ({}). The download was deleted, please download the update again.",
      detail.step, summary);
  result.failure_detail = std::move(detail);
  result.fallback_opened = false;
  return result;
}

// The signature could not be fetched for a passing reason (no network): nothing is opened and the
// download is kept, so a later attempt can still verify it.
UpdateInstallResult unverified_image(const std::string& why) {
  auto detail = format_command_failure_detail(STEP_VERIFY, std::nullopt, why);
  const std::string summary = detail.command_error.value_or(fmt::format("step {} failed", detail.step));
  console::out("⚠️  Auto-install failed ({}): {}; the download was kept", detail.step, summary);
  UpdateInstallResult result;
  result.auto_installed = false;
  result.message = fmt::format(
      "Auto-install failed at {} ({}). The download was kept, please try again later.", detail.step, summary);
  result.failure_detail = std::move(detail);
  result.fallback_opened = false;
  return result;
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateInstallResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["auto_installed"] = result.auto_installed;
  out["message"] = result.message;
  if (result.failure_detail) out["failure_detail"] = to_json(*result.failure_detail);
  if (result.fallback_opened) out["fallback_opened"] = *result.fallback_opened;
  if (result.fallback_open_error) out["fallback_open_error"] = *result.fallback_open_error;
  return out;
}

void remove_installer_files(const fs::path& image) {
  remove_partial_and_sidecar_sync(image);
  std::error_code ec;
  fs::remove(signature_path_for(image), ec);
}

std::expected<UpdateInstallResult, std::string> install_update_image(
    const fs::path& image, const std::expected<fs::path, std::string>& executable) {
  std::lock_guard serial(INSTALL_LOCK);
  std::error_code ec;
  (void)fs::status(image, ec);
  if (ec || !fs::exists(image, ec))
    return std::unexpected(fmt::format("Downloaded file not found: {}", path_text(image)));
  console::out("📦 Installing update from: {}", logging::quoted(image));

  if (auto fetched = fetch_installer_signature(image); !fetched) {
    if (!fetched.error().missing) return unverified_image(fetched.error().text);
    return rejected_image(image,
                          format_command_failure_detail(STEP_VERIFY, std::nullopt, fetched.error().text));
  }

  // The image is opened once: its bytes are copied into the private unpack folder and that copy
  // is verified and unpacked, so a download that rewrites the file meanwhile changes nothing.
  auto folder = UnpackFolder::create();
  if (!folder) return unverified_image(folder.error());
  auto verified = copy_verified_installer(image, folder->path());
  if (!verified) {
    if (!verified.error().rejected) return unverified_image(verified.error().text);
    return rejected_image(image,
                          format_command_failure_detail(STEP_VERIFY, std::nullopt, verified.error().text));
  }

  if (auto failed = unpack_and_replace(*folder, *verified, executable)) {
    folder->detach();
    if (failed->refused) return rejected_image(image, std::move(failed->detail));
    return manual_fallback(image, std::move(failed->detail));
  }
  folder->detach();

  remove_installer_files(image);
  UpdateInstallResult result;
  result.auto_installed = true;
  result.message = "Update installed, restarting...";
  return result;
}

}  // namespace update
