/*
 * Turns errno values into errors that carry the platform's wording and the number, such as "No
 * such file or directory (os error 2)".
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace mm {

Error Error::from_errno(int err) {
  return Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

std::unexpected<Error> fail_errno() {
  return fail_errno(errno);
}
std::unexpected<Error> fail_errno(int err) {
  return std::unexpected(Error::from_errno(err));
}

}  // namespace mm
