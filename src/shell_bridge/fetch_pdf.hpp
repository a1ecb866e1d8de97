// Downloading a PDF to print: http and https only, 60 s for the whole request, at most
// 200 MiB (an announced length above it is refused before the body, a body that grows past it
// is cut off as it arrives), and it must begin with "%PDF-".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace shell_bridge {

inline constexpr std::uint64_t PRINT_SIZE_LIMIT = 209'715'200;

std::expected<std::vector<std::uint8_t>, std::string> fetch_pdf(const std::string& url);

// "404 Not Found": the code and its standard reason phrase ("<unknown status code>" for others).
std::string status_text(long code);

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Replaces the 60 s bound of the whole request; gives back the bound it replaced.
std::chrono::milliseconds set_fetch_timeout(std::chrono::milliseconds timeout);
}  // namespace testing
#endif

}  // namespace shell_bridge
