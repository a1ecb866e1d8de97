// UniqueFd: owns one file descriptor and closes it when it goes; the one owner of descriptors
// in this program (sockets, files, pipes, memory files). The class is shared with the meeting
// helper through the line-protocol records' folder, so the two programs cannot drift apart.
#pragma once

#include <unique_fd.hpp>

namespace shell {

using sys::UniqueFd;

}  // namespace shell
