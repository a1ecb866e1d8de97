/*
 * Loads and replaces one text document in the app root, with the same size limit in both
 * directions. Reading falls back to the default document when no file exists; saving secures the
 * directory before handing the text to the private file writer. Errors come back as text that
 * names the step that failed.
 */
#include "app/pending_usage.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/storage.hpp"
#include "base/private_files.hpp"
#include "common/try.hpp"

namespace pending_usage {
namespace {

// The shift turns bytes into whole MiB: 67108864 >> 20 gives 64.
std::string too_large_text(std::string_view what) {
  return fmt::format("{} larger than {} MiB", what, MAX_DOCUMENT_BYTES >> 20);
}

}  // namespace

std::expected<std::string, std::string> read_pending_usage() {
  const auto root = TRY(storage::app_root());
  // Whatever stands at the path is read without following a link or waiting on a FIFO.
  auto text = private_files::read_text_if_present(root / FILE_NAME, MAX_DOCUMENT_BYTES);
  if (!text) {
    // The reader reports errors only as text, so the size case is recognised by comparing with the
    // standard message for that code.
    const bool too_large = text.error() == std::make_error_code(std::errc::file_too_large).message();
    return std::unexpected(
        fmt::format("Failed to read pending usage: {}", too_large ? too_large_text("file") : text.error()));
  }
  if (!*text) return std::string(DEFAULT_DOCUMENT);
  return std::move(**text);
}

std::expected<void, std::string> save_pending_usage(std::string_view json) {
  // Checked before the file system is touched; a document of exactly the limit is accepted.
  if (json.size() > MAX_DOCUMENT_BYTES)
    return std::unexpected(fmt::format("Failed to write pending usage: {}", too_large_text("document")));
  const std::filesystem::path path = TRY(storage::app_root()) / FILE_NAME;
  if (!path.has_parent_path())
    return std::unexpected(std::string("Pending usage path has no parent directory"));
  if (auto made = storage::secure_app_root(path.parent_path()); !made) {
    return std::unexpected(fmt::format("Failed to create dir: {}", made.error()));
  }
  auto written = private_files::write_private_file(path, json);
  if (!written) {
    if (written.error().stage == private_files::WriteError::Stage::Commit) {
      return std::unexpected(fmt::format("Failed to commit pending usage: {}", written.error().message));
    }
    return std::unexpected(fmt::format("Failed to write pending usage: {}", written.error().message));
  }
  return {};
}

}  // namespace pending_usage
