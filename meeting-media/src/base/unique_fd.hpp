// UniqueFd: the one owner of a file descriptor in the helper (and its tests). The class is the
// one the desktop program uses too, shared through the line-protocol records' folder.
#pragma once

#include "protocol/unique_fd.hpp"

namespace mm {

using sys::UniqueFd;

}  // namespace mm
