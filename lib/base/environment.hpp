// Reading the program's environment variables as text.
#pragma once

#include <optional>
#include <string>

namespace environment {

// The variable's value trimmed of Unicode white space; none when unset, not valid UTF-8 or
// empty after trimming.
std::optional<std::string> optional_nonempty_env(const char* name);

}  // namespace environment
