// Standard input, output and error are held before the program opens anything. A parent may
// start the helper with one of them closed; the next file opened would then take that number
// (the archive's `owner.lock` is the first), and every status or diagnostic line meant for the
// stream would be written into the file. A closed one is taken by /dev/null opened read-only:
// reads see end of input and writes fail as they did on the closed descriptor, so a closed
// output is still handled as closed.
#pragma once

#include "base/error.hpp"

namespace std_fds {

// Call first thing in main, while the process has a single thread.
mm::Result<void> reserve();

}  // namespace std_fds
