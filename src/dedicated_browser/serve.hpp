// The broker's connections, served by one thread: every connection is read and judged as its
// bytes arrive, each read against a deadline of its own, so idle or trickling clients cannot keep
// a valid one waiting. Browser launches run on that same thread, one at a time. At most
// MAX_CONNECTIONS are held; a new one beyond that pushes out the oldest of those least far along
// (a client that has sent the token last) whose grace is over, so a crowd of idle or trickling
// connections can neither shut new clients out nor push a real one out. While no connection can
// go, newcomers wait in the listen queue in their order.
#pragma once

#include <chrono>
#include <string>

#include "common/unique_fd.hpp"

namespace dedicated_browser {

inline constexpr std::size_t MAX_CONNECTIONS = 64;
// Extra time to write the reply to a client whose request ran out of time.
inline constexpr std::chrono::milliseconds REPLY_GRACE{200};

// The deadline of each read of a connection's request (the first counted from its accept): 2 s.
std::chrono::milliseconds connection_deadline();

// How long a new connection is held before a newcomer may push it out: 1 s, the time a client
// needs to send its request, pauses included.
std::chrono::milliseconds eviction_grace();

// Serves `listener` (bound and listening) for good.
void serve(sys::UniqueFd listener, const std::string& expected_host, const std::string& token,
           const std::string& state_folder);

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// The deadline of connections' reads from now on.
void set_connection_deadline(std::chrono::milliseconds deadline);
// The grace of every held connection from now on.
void set_eviction_grace(std::chrono::milliseconds grace);
}  // namespace testing
#endif

}  // namespace dedicated_browser
