// How long this subsystem lets a child that leads a process group of its own (the web server)
// end on its own after a SIGTERM before the SIGKILL (`process::Child::end` sends both, to the
// group and to the child itself).
#pragma once

#include <chrono>

namespace node {

// The grace period between SIGTERM and SIGKILL: 500 ms.
std::chrono::milliseconds term_grace();
#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_term_grace(std::chrono::milliseconds grace);
}
#endif

}  // namespace node
