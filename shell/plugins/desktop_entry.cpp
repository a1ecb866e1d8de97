#include "desktop_entry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include "base/errno_message.hpp"
#include "shell/internal/plugin_util.hpp"
#include "common/gobject_ref.hpp"
#include "common/try.hpp"

namespace shell::plugins {

namespace {

constexpr const char* GROUP = "Desktop Entry";
// An entry is a few hundred bytes; anything much larger is not one of ours.
constexpr std::size_t MAX_ENTRY_BYTES = 64 * 1024;

// Escapes a string value: the backslash and the characters that have an escape sequence.
std::string string_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// A string value may hold any character but the control characters without an escape.
std::expected<void, std::string> expressible(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::unexpected(std::string("is not valid UTF-8"));
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f)
      return std::unexpected(fmt::format("holds the control character 0x{:02x}", c));
  }
  return {};
}

// The characters the Desktop Entry rules reserve in an Exec argument: an argument holding one
// of them (or a control character) must be quoted.
constexpr std::string_view RESERVED = " \t\n\r\"'\\><~|&;$*?#()`";

// One argument of the Exec key, before string escaping. Plain as it is when it holds no reserved
// character: simple readers of the key (xdg-open's, for one) split it at spaces and keep any
// quotes in the program name. Otherwise in double quotes, inside which '"', '`', '$' and '\'
// take a backslash. A literal '%' is written "%%" either way (a field code otherwise).
std::string exec_argument(const std::string& argument) {
  const bool quote = argument.empty() || argument.find_first_of(RESERVED) != std::string::npos;
  std::string out = quote ? "\"" : "";
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return quote ? out + "\"" : out;
}

// Whether GLib, which launches scheme handlers on this desktop, would load and run the entry.
bool glib_accepts(const std::string& text) {
  const auto keys = sys::adopt(g_key_file_new());
  if (!g_key_file_load_from_data(keys.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
    return false;
  return sys::adopt(g_desktop_app_info_new_from_keyfile(keys.get())) != nullptr;
}

std::string mime_types(const std::vector<std::string>& schemes) {
  std::string mime;
  for (const auto& scheme : schemes) mime += fmt::format("x-scheme-handler/{};", scheme);
  return mime;
}

// The layout that earlier versions wrote, without a marker: ours as well.
bool earlier_layout(const std::string& text, const Identity& identity,
                    const std::vector<std::string>& schemes) {
  const std::vector<std::string> expected = {"[Desktop Entry]",
                                             "Type=Application",
                                             "Name=" + identity.product_name,
                                             "Comment=" + identity.description,
                                             "",  // the Exec line
                                             "Terminal=false",
                                             "NoDisplay=true",
                                             "MimeType=" + mime_types(schemes)};
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start != text.size() || lines.size() != expected.size()) return false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 4) {
      if (!lines[i].starts_with("Exec=") || !lines[i].ends_with(" %u")) return false;
    } else if (lines[i] != expected[i]) {
      return false;
    }
  }
  return true;
}

bool ours(const std::string& text, const Identity& identity, const std::vector<std::string>& schemes) {
  const auto keys = sys::adopt(g_key_file_new());
  const bool marked =
      g_key_file_load_from_data(keys.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr) &&
      g_key_file_get_boolean(keys.get(), GROUP, desktop_entry_marker(identity).c_str(), nullptr);
  return marked || earlier_layout(text, identity, schemes);
}

// What stands at the entry's place in a folder.
enum class Found { Nothing, Ours, NotOurs };

// `text` gets our entry's text; `why` why another one is not ours.
Found existing_entry(const std::string& path, const Identity& identity,
                     const std::vector<std::string>& schemes, std::string& text, std::string& why) {
  auto existing = read_small_file(path, MAX_ENTRY_BYTES);
  if (!existing) {
    if (existing.error().missing) return Found::Nothing;
    why = existing.error().message;
    return Found::NotOurs;
  }
  if (!ours(*existing, identity, schemes)) {
    why = fmt::format("it has no {} key, so it was edited by hand or written by another program",
                      desktop_entry_marker(identity));
    return Found::NotOurs;
  }
  text = std::move(*existing);
  return Found::Ours;
}

std::string entry_path(const std::string& folder, const Identity& identity) {
  return fmt::format("{}/{}.desktop", folder, identity.identifier);
}

// Whether the entry's Exec key starts `program`: its program, looked up in PATH as the desktop
// does when the key names no path, is the same file.
bool starts_program(GDesktopAppInfo* info, const std::string& program) {
  const char* executable = g_app_info_get_executable(G_APP_INFO(info));
  if (executable == nullptr || *executable == '\0') return false;
  g_autofree gchar* found = g_find_program_in_path(executable);
  struct stat named {};
  struct stat running {};
  return found != nullptr && stat(found, &named) == 0 && stat(program.c_str(), &running) == 0 &&
         named.st_dev == running.st_dev && named.st_ino == running.st_ino;
}

bool handles(GDesktopAppInfo* info, const std::vector<std::string>& schemes) {
  const char* const* types = g_app_info_get_supported_types(G_APP_INFO(info));
  return std::all_of(schemes.begin(), schemes.end(), [&](const std::string& scheme) {
    return types != nullptr && g_strv_contains(types, ("x-scheme-handler/" + scheme).c_str());
  });
}

// Whether the system's data folders hold an entry of this desktop ID that the desktop shows
// (not hidden), whatever program it starts.
bool installed_entry_exists(const Identity& identity, const std::vector<std::string>& data_dirs) {
  for (const auto& dir : data_dirs) {
    const std::string path = entry_path(dir + "/applications", identity);
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) continue;
    const auto info = sys::adopt(g_desktop_app_info_new_from_filename(path.c_str()));
    return info && !g_desktop_app_info_get_is_hidden(info.get());
  }
  return false;
}

// Whether our entry `text` is the one an installed program wrote for itself: shown in the
// menus, starting another program that is still there.
bool listed_elsewhere(const std::string& text, const std::string& program) {
  const auto keys = sys::adopt(g_key_file_new());
  if (!g_key_file_load_from_data(keys.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
    return false;
  const auto info = sys::adopt(g_desktop_app_info_new_from_keyfile(keys.get()));
  if (!info || g_desktop_app_info_get_nodisplay(info.get()) || starts_program(info.get(), program))
    return false;
  const char* executable = g_app_info_get_executable(G_APP_INFO(info.get()));
  g_autofree gchar* found = executable ? g_find_program_in_path(executable) : nullptr;
  return found != nullptr;
}

}  // namespace

std::vector<std::string> desktop_data_dirs() {
  std::vector<std::string> dirs;
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) dirs.emplace_back(*dir);
  return dirs;
}

std::string desktop_entry_marker(const Identity& identity) {
  std::string name;
  for (char c : identity.product_name) {
    if (g_ascii_isalnum(c)) name += c;
  }
  return fmt::format("X-{}-Generated", name.empty() ? "Shell" : name);
}

std::expected<std::string, std::string> desktop_entry_text(const Identity& identity,
                                                           const std::vector<std::string>& schemes,
                                                           const std::string& program,
                                                           const EntryLook& look) {
  if (auto ok = expressible(program); !ok)
    return std::unexpected(fmt::format("the program path {} {}", quoted(program), ok.error()));
  if (auto ok = expressible(look.icon); !ok)
    return std::unexpected(fmt::format("the icon {} {}", quoted(look.icon), ok.error()));
  if (auto ok = expressible(identity.categories); !ok)
    return std::unexpected(fmt::format("the categories {} {}", quoted(identity.categories), ok.error()));
  const std::string marker = desktop_entry_marker(identity);
  std::string text = fmt::format(
      "[Desktop Entry]\n"
      "# Written by {0} for its links. Remove the {1} line to keep changes of your own.\n"
      "Type=Application\n"
      "Name={0}\n"
      "Comment={2}\n"
      "Exec={3}\n"
      "{6}"
      "Terminal=false\n"
      "{7}"
      "{8}"
      "StartupWMClass={5}\n"
      "MimeType={4}\n"
      "{1}=true\n",
      string_value(identity.product_name), marker, string_value(identity.description),
      string_value(exec_argument(program) + " %u"), mime_types(schemes), string_value(identity.identifier),
      look.icon.empty() ? "" : "Icon=" + string_value(look.icon) + "\n",
      look.listed ? "" : "NoDisplay=true\n",
      look.listed && !identity.categories.empty() ? "Categories=" + string_value(identity.categories) + "\n"
                                                  : "");
  if (!glib_accepts(text))
    return std::unexpected(
        fmt::format("the desktop would not launch the program path {} from an entry", quoted(program)));
  return text;
}

std::expected<DesktopEntryOutcome, std::string> install_desktop_entry(
    const std::string& folder, const Identity& identity, const std::vector<std::string>& schemes,
    const std::string& program, const EntryLook& look, std::string* why,
    const std::optional<std::vector<std::string>>& data_dirs) {
  const std::string text = TRY(desktop_entry_text(identity, schemes, program, look));
  const std::string path = entry_path(folder, identity);
  std::string existing;
  std::string reason;
  const Found found = existing_entry(path, identity, schemes, existing, reason);
  if (!look.listed) {
    // An entry for the links only would hide an installed program's entry of the same desktop
    // ID (and its menu item). Links then go to the installed program, which hands them to a
    // running instance of this one.
    if (installed_entry_exists(identity, data_dirs.value_or(desktop_data_dirs()))) {
      if (found == Found::Ours && !listed_elsewhere(existing, program)) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
          return std::unexpected(fmt::format("cannot remove {}: {}", quoted(path), sys::errno_message()));
      }
      return DesktopEntryOutcome::Deferred;
    }
    if (found == Found::Ours && listed_elsewhere(existing, program)) return DesktopEntryOutcome::Deferred;
  }
  switch (found) {
    case Found::NotOurs:
      if (why) *why = reason;
      return DesktopEntryOutcome::LeftAlone;
    case Found::Ours:
      if (existing == text) return DesktopEntryOutcome::Unchanged;
      break;
    case Found::Nothing:
      break;
  }
  if (g_mkdir_with_parents(folder.c_str(), 0755) != 0)
    return std::unexpected(fmt::format("cannot create {}: {}", quoted(folder), sys::errno_message()));
  TRY(replace_file(path, text, 0644));
  return DesktopEntryOutcome::Written;
}

std::expected<RemovalOutcome, std::string> remove_desktop_entry(const std::string& folder,
                                                                const Identity& identity,
                                                                const std::vector<std::string>& schemes,
                                                                std::string* why) {
  const std::string path = entry_path(folder, identity);
  std::string existing;
  std::string reason;
  switch (existing_entry(path, identity, schemes, existing, reason)) {
    case Found::Nothing:
      return RemovalOutcome::Missing;
    case Found::NotOurs:
      if (why) *why = reason;
      return RemovalOutcome::LeftAlone;
    case Found::Ours:
      break;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("cannot remove {}: {}", quoted(path), sys::errno_message()));
  return RemovalOutcome::Removed;
}

std::optional<std::string> installed_desktop_entry(const Identity& identity,
                                                   const std::vector<std::string>& schemes,
                                                   const std::string& program,
                                                   const std::vector<std::string>& data_dirs) {
  for (const auto& dir : data_dirs) {
    const std::string path = entry_path(dir + "/applications", identity);
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) continue;
    // The first one there is the one the desktop sees; the later ones are hidden by it.
    const auto info = sys::adopt(g_desktop_app_info_new_from_filename(path.c_str()));
    if (!info || g_desktop_app_info_get_is_hidden(info.get()) || !starts_program(info.get(), program) ||
        !handles(info.get(), schemes))
      return std::nullopt;
    return path;
  }
  return std::nullopt;
}

std::expected<DefaultHandlerOutcome, std::string> claim_default_handler(const Identity& identity,
                                                                        const std::string& scheme,
                                                                        std::string* other) {
  const std::string type = "x-scheme-handler/" + scheme;
  const std::string id = identity.identifier + ".desktop";
  if (const auto current = sys::adopt(g_app_info_get_default_for_type(type.c_str(), FALSE))) {
    const char* current_id = g_app_info_get_id(current.get());
    if (g_strcmp0(current_id, id.c_str()) != 0) {
      if (other) *other = current_id ? current_id : "an unnamed handler";
      return DefaultHandlerOutcome::OtherDefault;
    }
    // GIO falls back on any entry that lists the type; only a setting makes it the default for
    // every opener (xdg-open reads the settings file, not the entries).
    const std::string settings = std::string(g_get_user_config_dir()) + "/mimeapps.list";
    const auto keys = sys::adopt(g_key_file_new());
    if (g_key_file_load_from_file(keys.get(), settings.c_str(), G_KEY_FILE_NONE, nullptr)) {
      g_auto(GStrv) named =
          g_key_file_get_string_list(keys.get(), "Default Applications", type.c_str(), nullptr, nullptr);
      if (named && named[0] && id == named[0]) return DefaultHandlerOutcome::AlreadyDefault;
    }
  }
  const auto entry = sys::adopt(g_desktop_app_info_new(id.c_str()));
  if (!entry) return std::unexpected(fmt::format("{} {}", NOT_LISTED, quoted(id)));
  GError* error = nullptr;
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(entry.get()), type.c_str(), &error)) {
    const auto owned = sys::adopt(error);
    return std::unexpected(fmt::format("cannot make {} the default handler of {}: {}", quoted(id), type,
                                       owned ? owned->message : "unknown error"));
  }
  return DefaultHandlerOutcome::MadeDefault;
}

}  // namespace shell::plugins
