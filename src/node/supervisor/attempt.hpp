// One try of one runtime during a start: free the port, launch the server with that runtime,
// then wait until it answers its readiness probe from our own child and the database upgrade
// has finished, or until it crashes, another program turns out to hold the port, or a deadline
// passes. A failed try leaves its child stopped (still in the slot, for its monitor).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "node/db_upgrade.hpp"
#include "node/supervisor/start_inputs.hpp"

namespace node {

// Runs one try; the failure text otherwise.
std::expected<void, std::string> try_candidate(const StartInputs& in,
                                               const std::shared_ptr<DbUpgrade>& upgrade,
                                               const std::string& name, const std::string& node_path);

// Forgets what earlier children left behind, so a start (and each of its tries) reads only the
// exit record of its own child.
void clear_child_exit_record();

// How long a started server may take to answer its probe: 60 s.
std::chrono::milliseconds http_deadline();
#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_http_deadline(std::chrono::milliseconds deadline);
}  // namespace testing
#endif

}  // namespace node
