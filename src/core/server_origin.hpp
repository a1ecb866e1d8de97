// The local web server's origin, the only one granted any command. The server listens on
// 127.0.0.1 alone and the program only ever loads its pages from there; "localhost" is not
// granted, since the web view tries ::1 first, where any local user may listen on that port.
#pragma once

#include <string_view>

namespace server_origin {

inline constexpr std::string_view APP_ORIGIN = "http://127.0.0.1:3415";

}  // namespace server_origin
