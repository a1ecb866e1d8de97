#include "app/token.hpp"

#include <glib.h>

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/storage.hpp"
#include "app/token_keyring.hpp"
#include "base/ascii.hpp"
#include "base/console.hpp"
#include "base/private_files.hpp"
#include "common/gobject_ref.hpp"
#include "common/try.hpp"

namespace token {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode_base64(std::string_view bytes) {
  sys::GChars encoded(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return std::string(encoded.get());
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text) {
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0 || ALPHABET.find(c) == std::string_view::npos) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.",
                                         static_cast<unsigned>(static_cast<unsigned char>(c)), i));
    }
  }
  if (text.size() % 4 != 0 || padding > 2) return std::unexpected(std::string("Invalid padding"));
  // The last symbol before the padding may only carry bits that belong to whole bytes.
  if (padding > 0) {
    const std::size_t last = text.size() - padding - 1;
    const auto value = ALPHABET.find(text[last]);
    const unsigned unused_bits_mask = padding == 2 ? 0x0f : 0x03;
    if ((value & unused_bits_mask) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<unsigned>(static_cast<unsigned char>(text[last])),
                                         last));
    }
  }
  std::string copy(text);
  gsize length = 0;
  g_autofree guchar* decoded = g_base64_decode(copy.c_str(), &length);
  return std::vector<std::uint8_t>(decoded, decoded + length);
}

std::expected<void, std::string> save_token(std::string_view text) {
  const auto root = TRY(storage::app_root());
  const std::filesystem::path path = root / "token";

  if (keyring::store(root, text)) {
    // No copy of the token stays on disk once the Secret Service holds it; and since a token
    // file is always the latest save (load_token reads it first), an older one must go.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(fmt::format("Failed to write token: {}", ec.message()));
    console::out("[TokenFile] Token saved to the Secret Service");
    return {};
  }

  if (!path.has_parent_path()) return std::unexpected(std::string("Token path has no parent directory"));
  if (auto made = storage::secure_app_root(path.parent_path()); !made) {
    return std::unexpected(fmt::format("Failed to create dir: {}", made.error()));
  }
  if (auto written = private_files::write_private_file(path, encode_base64(text)); !written) {
    return std::unexpected(fmt::format("Failed to write token: {}", written.error().message));
  }
  console::out("[TokenFile] Token saved to {}", path.native());
  return {};
}

std::expected<std::optional<std::string>, std::string> load_token() {
  const auto root = TRY(storage::app_root());

  // A token file holds the latest save: one goes to the file only when the Secret Service
  // could not take it, and a save to the Secret Service removes the file. Whatever stands at
  // the path is read without following a link or waiting on a FIFO.
  auto text = private_files::read_text_if_present(root / "token");
  if (!text) return std::unexpected(fmt::format("Failed to read token: {}", text.error()));
  std::string decoded;
  if (*text) {
    auto bytes = decode_base64_strict(ascii::trim(**text));
    if (!bytes) return std::unexpected(fmt::format("Failed to decode token: {}", bytes.error()));
    decoded.assign(bytes->begin(), bytes->end());
  } else {
    auto secret = keyring::lookup(root);
    if (!secret) return std::optional<std::string>();
    decoded = std::move(*secret);
  }
  if (auto bad = private_files::invalid_utf8_offset(decoded)) {
    return std::unexpected(fmt::format("Invalid token: invalid utf-8 sequence from index {}", *bad));
  }
  return std::optional<std::string>(std::move(decoded));
}

std::expected<void, std::string> delete_token() {
  const auto root = TRY(storage::app_root());
  keyring::clear(root);
  std::error_code ec;
  std::filesystem::remove(root / "token", ec);
  console::out("[TokenFile] Token deleted");
  return {};
}

}  // namespace token
