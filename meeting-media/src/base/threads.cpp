#include "base/threads.hpp"

#include <pthread.h>

#include <system_error>

namespace threads {

namespace {
// Longest thread name the kernel keeps, without its terminating NUL.
constexpr std::size_t MAX_NAME = 15;
}  // namespace

mm::Result<std::thread> spawn_thread(std::string name, std::function<void()> body) {
  if (name.size() > MAX_NAME) name.resize(MAX_NAME);
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      body();
    });
  } catch (const std::system_error& error) {
    return mm::fail(error.what());
  }
}

}  // namespace threads
