/*
 * Keeps the login token of one app root in the Secret Service, with a base64 file named "token"
 * under that root as the fallback. Saving tries the service first and writes the file only when
 * that fails; loading asks in the same order, and deleting clears both places. The service item is
 * found by the root's path, so a token is only found again under the same root. The strict decoder
 * guards the file path: what it returns must also be valid UTF-8 before it counts as a token.
 */
#include "token.hpp"

#include <glib.h>
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "commands/text_file.hpp"
#include "private_files.hpp"
#include "storage.hpp"

namespace token {
namespace {

// The item of one app root in the Secret Service: regions and home folders never share one.
const SecretSchema* token_schema() {
  // With SECRET_SCHEMA_NONE the schema name takes part in matching, so changing the name or the
  // attribute would hide the tokens already stored.
  static const SecretSchema schema = {
      "com.tovrane.app.Token",
      SECRET_SCHEMA_NONE,
      {
          {"app_root", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// A default value stands for a failed lookup; answered with no secret means that the service holds
// no token for this root.
struct ServiceAnswer {
  bool answered = false;  // false: no Secret Service could be reached
  std::optional<std::string> secret;
};

bool store_in_service(const std::filesystem::path& root, std::string_view text) {
  GError* error = nullptr;
  // A string_view need not end in NUL, which the C call relies on.
  std::string secret(text);
  // Storing again with the same attributes updates the existing item, so a root keeps one token.
  // The last nullptr ends the list of attribute pairs.
  const gboolean ok = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, "Tovrane login token",
                                                 secret.c_str(), nullptr, &error, "app_root", root.c_str(), nullptr);
  g_clear_error(&error);
  return ok != FALSE;
}

ServiceAnswer lookup_in_service(const std::filesystem::path& root) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "app_root", root.c_str(), nullptr);
  // A null secret alone is ambiguous: it means "no such item" only when no error was set.
  if (error != nullptr) {
    g_clear_error(&error);
    return {};
  }
  ServiceAnswer answer{true, std::nullopt};
  if (secret != nullptr) {
    answer.secret = std::string(secret);
    // Memory from libsecret goes back through its own free function, after the copy is made.
    secret_password_free(secret);
  }
  return answer;
}

void clear_in_service(const std::filesystem::path& root) {
  GError* error = nullptr;
  (void)secret_password_clear_sync(token_schema(), nullptr, &error, "app_root", root.c_str(), nullptr);
  g_clear_error(&error);
}

// A symbol's index is its six-bit value ('A' is 0, '/' is 63); decode_base64_strict relies on this
// order.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  // For " ab\n" first is 1 and the last match is 2, so two characters are kept. The result is a
  // view into the caller's text.
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string encode_base64(std::string_view bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

}  // namespace

// Checks the whole text before decoding, because g_base64_decode skips symbols it does not know
// instead of failing. Empty text passes and gives no bytes.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text) {
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    // After the first '=' only more '=' may follow: "AB=C" is refused at offset 3.
    if (padding > 0 || kAlphabet.find(c) == std::string_view::npos) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(c)), i));
    }
  }
  if (text.size() % 4 != 0 || padding > 2) return std::unexpected(std::string("Invalid padding"));
  // The last symbol before the padding may only carry bits that belong to whole bytes.
  if (padding > 0) {
    // Two '=' leave 12 bits for one byte, so 4 are spare; one '=' leaves 18 bits for two bytes, so
    // 2 are spare. In "QQ==" Q is 16 and 16 & 0x0f is 0, which passes; in "QR==" R is 17, which
    // leaves 1 and is refused at offset 1.
    const std::size_t last = text.size() - padding - 1;
    const auto value = kAlphabet.find(text[last]);
    const unsigned unused_bits_mask = padding == 2 ? 0x0f : 0x03;
    if ((value & unused_bits_mask) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<unsigned>(static_cast<unsigned char>(text[last])), last));
    }
  }
  std::string copy(text);
  gsize length = 0;
  guchar* decoded = g_base64_decode(copy.c_str(), &length);
  std::vector<std::uint8_t> out(decoded, decoded + length);
  g_free(decoded);
  return out;
}

std::expected<void, std::string> save_token(std::string_view text) {
  auto root = storage::app_root();
  if (!root) return std::unexpected(root.error());
  const std::filesystem::path path = *root / "token";

  if (store_in_service(*root, text)) {
    // No copy of the token stays on disk once the Secret Service holds it.
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing; the result is ignored, as the
    // token is already stored.
    std::filesystem::remove(path, ec);
    std::printf("[TokenFile] Token saved to the Secret Service\n");
    std::fflush(stdout);
    return {};
  }

  if (!path.has_parent_path()) return std::unexpected(std::string("Token path has no parent directory"));
  if (auto made = private_files::create_private_dir(path.parent_path()); !made) {
    return std::unexpected(fmt::format("Failed to create dir: {}", made.error()));
  }
  if (auto written = private_files::write_private_file(path, encode_base64(text)); !written) {
    return std::unexpected(fmt::format("Failed to write token: {}", written.error().message));
  }
  std::printf("[TokenFile] Token saved to %s\n", path.c_str());
  std::fflush(stdout);
  return {};
}

// An empty optional means that no token is saved; an error means that the file could not be read
// or its content is malformed.
std::expected<std::optional<std::string>, std::string> load_token() {
  auto root = storage::app_root();
  if (!root) return std::unexpected(root.error());

  ServiceAnswer service = lookup_in_service(*root);
  if (service.secret) return std::move(service.secret);

  // No Secret Service, or it holds nothing: a token saved to the file earlier.
  auto text = commands::text_file::read_if_present(*root / "token");
  if (!text) return std::unexpected(fmt::format("Failed to read token: {}", text.error()));
  if (!*text) return std::optional<std::string>();
  // The strict decoder refuses white space, so a newline at the end of the file has to go first.
  auto bytes = decode_base64_strict(trim(**text));
  if (!bytes) return std::unexpected(fmt::format("Failed to decode token: {}", bytes.error()));
  std::string decoded(bytes->begin(), bytes->end());
  const gchar* end = nullptr;
  // On failure end points at the first invalid byte, which gives the index in the message.
  if (!g_utf8_validate(decoded.data(), static_cast<gssize>(decoded.size()), &end)) {
    return std::unexpected(fmt::format("Invalid token: invalid utf-8 sequence from index {}", end - decoded.data()));
  }
  return std::optional<std::string>(std::move(decoded));
}

// Clears both places, since load_token would otherwise still find a token in the one left over.
std::expected<void, std::string> delete_token() {
  auto root = storage::app_root();
  if (!root) return std::unexpected(root.error());
  clear_in_service(*root);
  std::error_code ec;
  std::filesystem::remove(*root / "token", ec);
  std::printf("[TokenFile] Token deleted\n");
  std::fflush(stdout);
  return {};
}

}  // namespace token
