/*
 * Finds the stored credential texts and turns them into the JSON object for the server.
 * load_stored_credentials tries the app root and then the resource folder, passing each file
 * through read_settings and parse_settings; the first one that parses supplies the whole result.
 * credentials_object later decodes each text twice and leaves out what does not decode. Warnings
 * name the path and the reason, not the values.
 */
#include "node/credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/console.hpp"
#include "base/private_files.hpp"
#include "common/utf8.hpp"

namespace node {
namespace fs = std::filesystem;

namespace {

// The 6-bit value of a character, or -1 outside the alphabet; whitespace and "=" count as outside
// too.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Reads a settings file without following a link; with `owner_only`, only a regular file of
// our own user that nobody else may read or write is accepted.
std::optional<std::string> read_settings(const fs::path& path, bool owner_only) {
  struct stat st {};
  auto fd = private_files::open_regular_file(path, st);
  if (!fd) {
    if (fd.error().stage == private_files::ReadError::Stage::NotRegular)
      console::err("⚠️  Ignoring server settings at {}: not a regular file", path.string());
    else if (!private_files::is_not_found(fd.error()))
      console::err("⚠️  Cannot read server settings at {}: {}", path.string(), fd.error().code.message());
    return std::nullopt;
  }
  // 077 covers the group and other bits: 0600 passes, while 0640 leaves 040 and is refused.
  if (owner_only && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
    console::err("⚠️  Ignoring server settings at {}: it must belong to this user and have mode 0600",
                 path.string());
    return std::nullopt;
  }
  // Reads through the descriptor already open, so a file swapped in at the path meanwhile is not
  // picked up.
  auto content = private_files::read_regular_file(fd->get(), st);
  if (!content) return std::nullopt;
  return std::move(*content);
}

std::optional<StoredCredentials> parse_settings(const fs::path& path, const std::string& content) {
  // With exceptions off, bad JSON yields a discarded value, which has to be ruled out before the
  // lookups.
  auto doc = nlohmann::json::parse(content, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("credentials") ||
      !doc["credentials"].is_object()) {
    // The content is never echoed: it holds secrets.
    console::err("⚠️  Ignoring server settings at {}: no \"credentials\" object", path.string());
    return std::nullopt;
  }
  StoredCredentials out;
  // Unknown keys and values that are not strings are skipped; an empty map still counts as parsed.
  for (auto name : CREDENTIAL_NAMES) {
    auto it = doc["credentials"].find(std::string(name));
    if (it != doc["credentials"].end() && it->is_string())
      out.emplace(std::string(name), it->get<std::string>());
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64_value(c);
    if (v < 0) return std::unexpected(std::string("Invalid base64 character"));
    // For "QUI=", the characters are 16, 20 and 8. The second brings 12 bits, giving 65 ("A") with
    // 4 left; the third brings 10, giving 66 ("B") with 2 left, which are dropped. Older bits may
    // shift out of acc, as at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The files are not merged: an own file with an empty "credentials" object still hides the shipped
// one.
StoredCredentials load_stored_credentials(const fs::path& resource_dir, const fs::path& app_root) {
  fs::path own = app_root / SERVER_SETTINGS_FILE;
  if (auto content = read_settings(own, true))
    if (auto parsed = parse_settings(own, *content)) return *parsed;
  fs::path shipped = resource_dir / SERVER_SETTINGS_FILE;
  if (auto content = read_settings(shipped, false))
    if (auto parsed = parse_settings(shipped, *content)) return *parsed;
  return {};
}

std::string credentials_object(const StoredCredentials& stored) {
  // ordered_json keeps insertion order, where the plain type would sort the keys.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (auto name : CREDENTIAL_NAMES) {
    auto it = stored.find(name);
    if (it == stored.end()) continue;
    auto once = base64_decode(it->second);
    if (!once || !utf8::is_valid(*once)) continue;
    auto twice = base64_decode(*once);
    // dump() throws on text that is not UTF-8, so such a value must not reach the object.
    if (!twice || !utf8::is_valid(*twice)) continue;
    object[std::string(name)] = *twice;
  }
  return object.dump();
}

}  // namespace node
