// The host operating system and the application's identity, as the pages ask for them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace app_info {

// The operating system this build runs on: "linux".
std::string get_host_os();

// {description, name, version}, in that order.
nlohmann::ordered_json get_app_info();

}  // namespace app_info
