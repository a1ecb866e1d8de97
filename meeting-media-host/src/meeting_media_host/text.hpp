// UTF-8 text as the supervisor needs it beyond the shared helpers of base/text.hpp (which decode
// and trim it): lengths and cuts counted in Unicode scalar values, and the wording of a helper's
// exit status.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/process.hpp"

namespace meeting_media_host::text {

// Scalar values in valid UTF-8.
std::size_t scalars(std::string_view utf8);
// The first / last `count` scalar values of valid UTF-8.
std::string_view first_scalars(std::string_view utf8, std::size_t count);
std::string_view last_scalars(std::string_view utf8, std::size_t count);

// "exit status: <code>", or "signal: <number> (SIG<name>)" with " (core dumped)" when a core
// was written.
std::string exit_wording(const process::ExitStatus& status);

}  // namespace meeting_media_host::text
