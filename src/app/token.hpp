// The pages' login token, any text (U+0000 included) kept byte for byte. Kept in the Secret
// Service when its default collection can take it without a prompt (token_keyring.hpp);
// otherwise in the file `token` in the app root (standard Base64, 0600 from creation, replaced
// durably, in a 0700 folder). A token file is always the latest save, so `load_token` reads it
// first and asks the Secret Service only when there is none. None of these calls ever prompts,
// and none holds the caller (the main thread) for more than the Secret Service's answer bound.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace token {

std::expected<void, std::string> save_token(std::string_view token);

// The saved token; none when nothing is saved.
std::expected<std::optional<std::string>, std::string> load_token();

std::expected<void, std::string> delete_token();

// Strict standard Base64: "=" padding required, canonical (no stray bits), no white space.
// Error: the decoder's message.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text);

}  // namespace token
