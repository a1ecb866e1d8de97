#include "files/gio.hpp"

#include <gio/gio.h>

#include "base/logging.hpp"
#include "files/file_ops.hpp"
#include "shell/try.hpp"

namespace files::gio {
namespace {

// GIO takes C strings: a NUL byte would cut the text and open something the page did not name.
std::expected<std::string, std::string> c_text(std::string_view text, std::string_view refusal) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string(refusal));
  return std::string(text);
}

void launch_finished(GObject*, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  // The URI itself stays out of the log: it may carry a token in its query.
  if (!g_app_info_launch_default_for_uri_finish(result, &error))
    logging::get("files")->warn("The default handler could not be launched: {}", error->message);
}

}  // namespace

std::string file_uri(std::string_view path) {
  g_autoptr(GFile) file = g_file_new_for_path(std::string(path).c_str());
  g_autofree gchar* uri = g_file_get_uri(file);
  return uri;
}

std::expected<void, std::string> open_path(std::string_view page_path) {
  const std::string path = TRY(c_text(page_path, NUL_IN_PATH));
  const std::string uri = file_uri(path);
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return std::unexpected(std::string(error->message));
  return {};
}

std::expected<void, std::string> open_uri_detached(std::string_view page_uri) {
  const std::string uri = TRY(c_text(page_uri, "URL contains a NUL byte"));
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, launch_finished, nullptr);
  return {};
}

}  // namespace files::gio
