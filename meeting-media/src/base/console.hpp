// The helper's console: every line the program writes on its own account goes through here.
// Standard output carries the one-shot modes' result line or the recording's status lines
// (one writer at a time); standard error carries diagnostics, one whole line at a time, from
// any thread.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace console {

// Writes `bytes` to standard output in full (it is unbuffered: a finished write is a flushed
// line). A write that fails (standard output closed, a full disk) is the failure.
mm::Result<void> write_output(std::string_view bytes);

// Writes `line` and one newline to standard error in one piece, holding the process's
// standard-error lock so lines from different threads never interleave. A failed write
// (standard error closed, a broken pipe) is ignored.
void diagnostic(std::string_view line);

template <class... Args>
void diagnostic(fmt::format_string<Args...> format, Args&&... args) {
  diagnostic(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// The failure line "Meeting media worker: {message}: {cause}: ..." written through
// `diagnostic`. Returns the exit status of a failed mode, 1.
int report_failure(const mm::Error& error);

}  // namespace console
