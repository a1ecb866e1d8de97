// The answer of the Telegram Desktop detection commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace telegram::types {

struct TelegramAccount {
  std::int64_t user_id = 0;
  std::string phone;
  std::string first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> username;
  bool is_premium = false;
};

struct TelegramDesktopInfo {
  bool installed = false;
  bool has_session = false;
  std::vector<TelegramAccount> accounts;  // always empty: no session is ever read
  std::optional<std::string> data_path;   // the folder, or an explanation for the user
  std::optional<bool> is_app_store_version;
};

nlohmann::ordered_json to_json(const TelegramAccount& account);
nlohmann::ordered_json to_json(const TelegramDesktopInfo& info);

}  // namespace telegram::types
