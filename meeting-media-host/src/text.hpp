// UTF-8 text as the supervisor needs it: bytes decoded with each invalid sequence replaced by
// U+FFFD, lengths and cuts counted in Unicode scalar values, Unicode white space trimmed, and
// the wording of a helper's exit status.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/process.hpp"

namespace meeting_media_host::text {

// `bytes` as valid UTF-8; every maximal invalid subsequence becomes one U+FFFD.
std::string lossy(std::string_view bytes);
// Scalar values in valid UTF-8.
std::size_t scalars(std::string_view utf8);
// The first / last `count` scalar values of valid UTF-8.
std::string_view first_scalars(std::string_view utf8, std::size_t count);
std::string_view last_scalars(std::string_view utf8, std::size_t count);
// Without Unicode white space at the end / at both ends.
std::string_view trim_end(std::string_view utf8);
std::string_view trim(std::string_view utf8);

// "exit status: <code>", or "signal: <number> (SIG<name>)" with " (core dumped)" when a core
// was written.
std::string exit_wording(const process::ExitStatus& status);

}  // namespace meeting_media_host::text
