/*
 * Reads a whole text file and keeps three results apart: no file, its text, or an error message.
 */
#include "commands/text_file.hpp"

#include <glib.h>

#include <system_error>

namespace commands::text_file {

std::expected<std::optional<std::string>, std::string> read_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // Every status error counts as absent. A folder passes this test and fails in the read below, so
  // it gives an error instead.
  if (ec) return std::optional<std::string>();

  g_autofree gchar* contents = nullptr;
  gsize length = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    return std::unexpected(std::string(error != nullptr ? error->message : "unknown error"));
  }
  std::string text(contents, length);
  // The length is passed explicitly, so a zero byte inside the file makes it invalid. An empty
  // file is valid and gives an empty string, not none.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace commands::text_file
