// The system's text for an error number, the one wording of a failed system call in the program's
// messages ("No such file or directory", ...).
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace sys {

// The text for `error`; by default the current errno (read when called, so call it before
// anything else may change errno).
inline std::string errno_message(int error = errno) {
  return std::strerror(error);
}

}  // namespace sys
