// The document of usage events the pages have not delivered yet, kept across restarts as
// `pending_usage_events.json` in the app root. Passed through as text, never parsed: any text a
// page saves (U+0000 included) reads back byte for byte.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "shell/page_limits.hpp"

namespace pending_usage {

inline constexpr std::string_view FILE_NAME = "pending_usage_events.json";
inline constexpr std::string_view DEFAULT_DOCUMENT = R"({"events":[],"schemaVersion":1})";
// The largest document kept: a larger one is refused when saved ("Failed to write pending
// usage: document larger than 64 MiB", the old one stays) and when read, so what is saved can
// always be read back and neither fills the memory of the program and its pages. The same bound
// as any document a page hands over.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = shell::MAX_DOCUMENT_BYTES;

// The saved document, or the default document when none was saved.
std::expected<std::string, std::string> read_pending_usage();

// Replaces the saved document durably (0600 from creation); the old one stays on failure.
std::expected<void, std::string> save_pending_usage(std::string_view json);

}  // namespace pending_usage
