// Opening addresses and files with the desktop's handlers, and showing an item in the file
// manager. Nothing here blocks the main loop: the call is answered when the desktop has
// answered (the handler started, or the file manager replied within its time limit).
#include <gio/gio.h>

#include <climits>

#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "shell/opener.hpp"
#include "common/try.hpp"

namespace shell::detail {
namespace opener_ops {
namespace {

// Answers the call with how the desktop's handler was started.
opener::Done answer(Responder responder, std::string what) {
  return [responder, what](std::expected<void, std::string> outcome) {
    if (outcome) {
      responder.resolve(nullptr);
    } else {
      responder.reject(fmt::format("failed to open {}: {}", shown(what), outcome.error()));
    }
  };
}

// GIO takes C strings: a NUL byte would cut the text and open something the page did not name.
std::expected<std::string, std::string> c_text(OpCall& call, std::string_view key, std::size_t max) {
  std::string text = TRY(call.args.text(key, max));
  if (text.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("invalid args: `{}` contains a NUL byte", key));
  return text;
}

bool has_scheme(const std::string& url) {
  g_autofree char* scheme = g_uri_parse_scheme(url.c_str());
  return scheme != nullptr;
}

OpResult open_url(OpCall& call) {
  const std::string url = TRY(c_text(call, "url", MAX_URL_BYTES));
  if (!has_scheme(url)) return std::unexpected(fmt::format("failed to open {}: not an address", shown(url)));
  opener::open_uri(url, answer(call.responder, url));
  return std::nullopt;
}

// The shell's own open takes only web, mail and phone addresses.
OpResult shell_open(OpCall& call) {
  const std::string url = TRY(c_text(call, "path", MAX_URL_BYTES));
  g_autofree char* scheme = g_uri_parse_scheme(url.c_str());
  g_autofree char* lower = scheme ? g_ascii_strdown(scheme, -1) : nullptr;
  const std::string s = lower ? lower : "";
  if (s != "http" && s != "https" && s != "mailto" && s != "tel")
    return std::unexpected(fmt::format("address not allowed: {}", shown(url)));
  opener::open_uri(url, answer(call.responder, url));
  return std::nullopt;
}

OpResult reveal_item_in_dir(OpCall& call) {
  const std::string path = TRY(c_text(call, "path", PATH_MAX - 1));
  if (!g_path_is_absolute(path.c_str()) || !g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
    return std::unexpected(fmt::format("failed to reveal {}: no such file or folder", shown(path)));
  opener::reveal(path, answer(call.responder, path));
  return std::nullopt;
}

constexpr Operation OPERATIONS[] = {
    {"opener|open_url", open_url},
    {"opener|reveal_item_in_dir", reveal_item_in_dir},
    {"shell|open", shell_open},
};

}  // namespace
}  // namespace opener_ops

std::span<const Operation> opener_operations() {
  return opener_ops::OPERATIONS;
}

}  // namespace shell::detail
