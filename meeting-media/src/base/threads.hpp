// The one way the helper starts a thread: named (as `ps -L` and a debugger show it) and
// started without throwing; a thread that cannot be started is a failure value.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace threads {

// Starts `body` on a new thread named `name` (cut to the kernel's 15 bytes).
mm::Result<std::thread> spawn_thread(std::string name, std::function<void()> body);

}  // namespace threads
