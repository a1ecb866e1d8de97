// The web server's built-in credentials: eight named values, each stored as Base64 of Base64
// of its text, read from "server-settings.json" in the resources (or the owner-only copy of it
// in the app root) and handed to the server as one JSON object on its standard input. They
// never go into argv, the environment or a log.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace node {

inline constexpr std::string_view SERVER_SETTINGS_FILE = "server-settings.json";

// The credential names in table order.
inline constexpr std::array<std::string_view, 8> CREDENTIAL_NAMES = {
    "AUTH_SECRET",          "ENCRYPTION_KEY",  "TG_APP_ID",           "TG_APP_HASH",
    "SLACK_SIGNING_SECRET", "SLACK_CLIENT_ID", "SLACK_CLIENT_SECRET", "DISCORD_BOT_TOKEN",
};

// Name → stored text, as found in the settings file (names it does not carry are absent).
using StoredCredentials = std::map<std::string, std::string, std::less<>>;

// Standard alphabet, trailing "=" removed, leftover bits dropped; "Invalid base64 character".
std::expected<std::string, std::string> base64_decode(std::string_view text);

// The stored texts: from <app root>/server-settings.json when that file is a regular file of
// ours readable by nobody else (0600), else from <resource folder>/server-settings.json.
// Problems are warnings without any value in them; the result may be empty.
StoredCredentials load_stored_credentials(const std::filesystem::path& resource_dir,
                                          const std::filesystem::path& app_root);

// The compact JSON object of the rows that decode twice to UTF-8, in table order.
std::string credentials_object(const StoredCredentials& stored);

}  // namespace node
