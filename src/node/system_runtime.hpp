// The "system" runtime source: a Node.js installed on this machine, found through the user's
// login shell (`which node`) or a fixed list of places, validated before use. The lookup starts
// early, in the background, and the start collects its result.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "base/threads.hpp"
#include "node/runtime.hpp"

namespace node {

// The system lookup: login shell's `which node`, then the fixed candidate list.
std::optional<std::string> find_system_node(const std::string& home);

// Starts the background system lookup once per process: its thread (none on a later call, or
// when it cannot start).
threads::JoinHandle prefetch_system_node();

struct NoPrefetchResult {};
struct NoSystemRuntime {};
using PrefetchOutcome = std::variant<NoPrefetchResult, NoSystemRuntime, std::string>;
// Collects the prefetch's result, waiting up to 30 s.
PrefetchOutcome take_prefetched_system_node();

// The "system" source of the start: the prefetch's result, else a lookup of its own.
NodeSource system_node_source(std::string home);

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void reset_prefetch();  // forget the prefetch slot (tests of the once-only start)
}  // namespace testing
#endif

}  // namespace node
