/*
 * Builds both answers from constants fixed at build time.
 */
#include "app/app_info.hpp"

namespace app_info {

std::string get_host_os() {
  return "linux";
}

nlohmann::ordered_json get_app_info() {
  // ordered_json keeps insertion order; plain json would sort the keys.
  nlohmann::ordered_json info;
  info["description"] = "Tovrane AI Assistant - Your Personal Productivity Tool";
  info["name"] = "Tovrane";
  info["version"] = TOVRANE_VERSION;
  return info;
}

}  // namespace app_info
