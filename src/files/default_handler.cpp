#include "files/default_handler.hpp"

#include "base/logging.hpp"
#include "files/file_ops.hpp"
#include "shell/opener.hpp"
#include "common/try.hpp"

namespace files::default_handler {
namespace {

// GIO takes C strings: a NUL byte would cut the text and open something the page did not name.
std::expected<std::string, std::string> c_text(std::string_view text, std::string_view refusal) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string(refusal));
  return std::string(text);
}

}  // namespace

std::expected<void, std::string> open_path(std::string_view page_path) {
  const std::string path = TRY(c_text(page_path, NUL_IN_PATH));
  return shell::opener::launch_uri(shell::opener::file_uri(path));
}

std::expected<void, std::string> open_uri_detached(std::string_view page_uri) {
  const std::string uri = TRY(c_text(page_uri, "URL contains a NUL byte"));
  shell::opener::open_uri(uri, [](std::expected<void, std::string> launched) {
    // The URI itself stays out of the log: it may carry a token in its query.
    if (!launched)
      logging::get("files")->warn("The default handler could not be launched: {}", launched.error());
  });
  return {};
}

}  // namespace files::default_handler
