// The program's own lines on its console: one line on standard output or standard error,
// written whole and flushed at once, so that lines of the program, its threads and its children
// keep their order in a shared log. Every line the program prints goes through here.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace console {

void out(std::string_view line);
void err(std::string_view line);

template <typename... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
  out(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
void err(fmt::format_string<Args...> format, Args&&... args) {
  err(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace console
