/*
 * Turns the detection results into JSON objects whose keys keep the order in which they are
 * assigned. Each key is written every time: an empty optional becomes null instead of being left
 * out.
 */
#include "telegram/types.hpp"

namespace telegram::types {
namespace {

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  // Both arms are built as JSON because a conditional needs one common type.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const TelegramAccount& a) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["user_id"] = a.user_id;
  out["phone"] = a.phone;
  out["first_name"] = a.first_name;
  out["last_name"] = optional_json(a.last_name);
  out["username"] = optional_json(a.username);
  out["is_premium"] = a.is_premium;
  return out;
}

nlohmann::ordered_json to_json(const TelegramDesktopInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["installed"] = info.installed;
  out["has_session"] = info.has_session;
  // Set before the loop, so that an empty account list is written as [] and the key is still
  // there.
  out["accounts"] = nlohmann::ordered_json::array();
  for (const auto& account : info.accounts) out["accounts"].push_back(to_json(account));
  out["data_path"] = optional_json(info.data_path);
  out["is_app_store_version"] = optional_json(info.is_app_store_version);
  return out;
}

}  // namespace telegram::types
