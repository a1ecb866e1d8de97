// Standard input, output and error are held before the program opens anything. A parent may
// start the program with one of them closed; the next file opened would then take that number
// and receive whatever was meant for the stream (log lines into a private file). A closed one
// is taken by /dev/null opened read-only: reads see end of input and writes fail as they did
// on the closed descriptor.
#pragma once

#include <expected>
#include <string>

namespace std_fds {

// Call first thing in main, while the process has a single thread. Error: the system error
// text, in a sentence.
std::expected<void, std::string> reserve();

}  // namespace std_fds
