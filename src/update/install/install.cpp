#include "update/install/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "base/temp_folders.hpp"
#include "base/threads.hpp"
#include "common/unique_fd.hpp"
#include "update/download/download_files.hpp"
#include "update/download/signature_fetch.hpp"
#include "update/install/install_folder.hpp"
#include "update/install/install_lock.hpp"
#include "update/install/own_layout.hpp"
#include "update/install/replace_folder.hpp"
#include "update/install/running_executable.hpp"
#include "update/install/root_folders.hpp"
#include "update/install/tree_copy.hpp"
#include "update/install/unpack.hpp"
#include "update/signature.hpp"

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

// polkit's program that runs the copier with administrator rights.
constexpr const char* PKEXEC = "pkexec";

// How long the opener may take before its waiter stops waiting for it.
constexpr auto OPENER_WAIT = std::chrono::seconds(60);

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

// The private folder the image is unpacked into, removed whatever happens (0700: nobody else can
// change the tree between unpacking and copying). It holds its lock while in use, so the
// clean-up of another run leaves it alone; what killed installs left goes first.
std::expected<temp_folders::LockedFolder, std::string> make_unpack_folder() {
  temp_folders::remove_leftovers(UNPACK_PREFIX);
  auto folder = temp_folders::LockedFolder::create(UNPACK_PREFIX);
  if (!folder) return std::unexpected(fmt::format("Failed to create unpack folder: {}", folder.error()));
  return folder;
}

// Unpacks the verified copy, finds the new tree, checks its version, locates the installed one
// and replaces it; on success, the note on what the old tree held besides the program (in
// `kept`, when it held anything).
std::optional<StepFailure> unpack_and_replace(const temp_folders::LockedFolder& folder,
                                              const VerifiedInstaller& verified,
                                              const std::expected<fs::path, std::string>& running,
                                              std::optional<std::string>& kept) {
  // The verified copy is read through its descriptor, and what was unpacked through the
  // folder's: whatever happens to the paths meanwhile, only those bytes are looked at.
  // A release that must not be installed (not newer) is deleted, not offered for a manual install.
  auto refused = [](const std::string& why) {
    auto failure = step_failure(STEP_FIND, std::nullopt, why);
    failure.refused = true;
    return failure;
  };
  auto tree = unpack_update_at("unsquashfs", folder.fd(), verified.file.get());
  if (!tree) {
    const UnpackFailure& failed = tree.error();
    switch (failed.stage) {
      case UnpackFailure::Stage::unpack:
        return step_failure(STEP_MOUNT, failed.exit_code, failed.text);
      case UnpackFailure::Stage::find:
        return step_failure(STEP_FIND, std::nullopt, failed.text);
      case UnpackFailure::Stage::refused:
        return refused(failed.text);
    }
  }

  if (!running)
    return step_failure(STEP_LOCATE, std::nullopt,
                        fmt::format("Failed to get current exe path: {}", running.error()));
  const fs::path& executable = *running;
  auto installed = locate_install_folder(executable);
  if (!installed) return step_failure(STEP_LOCATE, std::nullopt, installed.error());
  // What is installed now may be newer than what runs (installed meanwhile): the same release
  // again, or an older one, is refused too.
  sys::UniqueFd installed_tree(::open(installed->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (auto newer = check_update_is_newer_at(tree->get(), installed_tree.get()); !newer)
    return refused(newer.error());

  // An update replaces the whole install folder: one that holds other software, a mount point or
  // folders others may write is refused before anything is copied. The copier checks again as
  // root; here a refusal comes before any password prompt, so on the copier's road the folders
  // must be root's.
  const bool writable = can_write_into(installed->parent_path());
  if (auto own = check_own_install_folder(*installed, writable ? ::geteuid() : uid_t{0}); !own)
    return step_failure(STEP_LOCATE, std::nullopt, own.error());

  if (writable) {
    auto replaced = replace_install_folder(tree->get(), *installed);
    if (!replaced) return step_failure(STEP_COPY, std::nullopt, fmt::format("copy: {}", replaced.error()));
    kept = std::move(*replaced);
  } else {
    // pkexec runs as root whatever lies at the copier's path: every folder from / down to the
    // install folder, and the copier, must be beyond this user's (and anyone else's) reach.
    auto held = open_below_root_folders(*installed);
    if (!held) return step_failure(STEP_LOCATE, std::nullopt, held.error());
    if (auto copier = check_root_copier_at(held->folder.get(), shown_path(*installed)); !copier)
      return step_failure(STEP_LOCATE, std::nullopt, copier.error());
    // The copier trusts nothing prepared here: it is handed the verified image as its standard
    // input (opened by this user, with this user's rights) and its signature, and verifies,
    // unpacks and checks it again as root. pkexec runs it directly with its arguments: no shell
    // reads them, so a name holding quotes or `$(...)` is just a name. Paths go as their bytes:
    // a name that is not UTF-8 must reach the copier unchanged.
    const fs::path program = *installed / "bin" / APPLY_UPDATE_PROGRAM;
    std::string said;
    if (auto failed = run_command_capture(
            PKEXEC, {program.native(), signature_to_hex(verified.signature), installed->native()},
            std::chrono::minutes(10), verified.file.get(), std::nullopt, &said)) {
      if (!failed->exit_code && failed->text.starts_with("spawn failed"))
        return step_failure(
            STEP_COPY, std::nullopt,
            fmt::format(
                "{} cannot be written without administrator rights, and pkexec, which asks for them, could not be started ({})",
                shown_path(installed->parent_path()), failed->text));
      return step_failure(STEP_COPY, failed->exit_code, failed->text);
    }
    if (!said.empty()) kept = truncate_diagnostic_text(said);
  }
  if (kept) console::out("⚠️  {}", *kept);
  console::out("✅ Linux auto-install complete: {}", shown_path(*installed));
  return std::nullopt;
}

// Hands the image to the desktop's opener without waiting for it; the error text when it could
// not be started.
std::optional<std::string> open_for_manual_install(const fs::path& image) {
  process::SpawnOptions options;
  options.program = "xdg-open";
  options.args = {image.native()};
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

void remove_install_leftovers() {
  std::lock_guard serial(INSTALL_LOCK);
  temp_folders::remove_leftovers(UNPACK_PREFIX);
  auto executable = running_executable();
  if (!executable) return;
  auto installed = locate_install_folder(*executable);
  if (!installed) return;
  if (auto kept = remove_install_folder_leftovers(*installed)) console::out("⚠️  {}", *kept);
}

threads::JoinHandle spawn_install_leftovers_removal() {
  auto started = threads::spawn_thread("update leftovers", [] { remove_install_leftovers(); });
  if (!started) {
    console::err("⚠️  Failed to start the removal of update leftovers: {}", started.error());
    return {};
  }
  return std::move(*started);
}

nlohmann::ordered_json to_json(const UpdateInstallResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["auto_installed"] = result.auto_installed;
  out["message"] = result.message;
  if (result.failure_detail) out["failure_detail"] = to_json(*result.failure_detail);
  if (result.fallback_opened) out["fallback_opened"] = *result.fallback_opened;
  if (result.fallback_open_error) out["fallback_open_error"] = *result.fallback_open_error;
  if (result.kept) out["kept"] = *result.kept;
  return out;
}

void remove_installer_files(const fs::path& image) {
  remove_partial_and_resume_record(image);
  std::error_code ec;
  fs::remove(signature_path_for(image), ec);
}

std::expected<UpdateInstallResult, std::string> install_update_image(
    const fs::path& image, const std::expected<fs::path, std::string>& executable) {
  std::lock_guard serial(INSTALL_LOCK);
  std::error_code ec;
  (void)fs::status(image, ec);
  if (ec || !fs::exists(image, ec))
    return std::unexpected(fmt::format("Downloaded file not found: {}", shown_path(image)));
  console::out("📦 Installing update from: {}", logging::quoted(image));

  if (auto fetched = fetch_installer_signature(image); !fetched) {
    if (!fetched.error().missing) return unverified_image(fetched.error().text);
    return rejected_image(image,
                          format_command_failure_detail(STEP_VERIFY, std::nullopt, fetched.error().text));
  }

  // The image is opened once: its bytes are copied into the private unpack folder and that copy
  // is verified and unpacked, so a download that rewrites the file meanwhile changes nothing.
  auto folder = make_unpack_folder();
  if (!folder) return unverified_image(folder.error());
  auto verified = copy_verified_installer(image, folder->path());
  if (!verified) {
    if (!verified.error().rejected) return unverified_image(verified.error().text);
    return rejected_image(image,
                          format_command_failure_detail(STEP_VERIFY, std::nullopt, verified.error().text));
  }

  std::optional<std::string> kept;
  if (auto failed = unpack_and_replace(*folder, *verified, executable, kept)) {
    folder->remove();
    if (failed->refused) return rejected_image(image, std::move(failed->detail));
    return manual_fallback(image, std::move(failed->detail));
  }
  folder->remove();

  remove_installer_files(image);
  UpdateInstallResult result;
  result.auto_installed = true;
  result.message = "Update installed, restarting...";
  result.kept = std::move(kept);
  return result;
}

}  // namespace update
