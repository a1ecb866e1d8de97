// The shell's own page operations ("<family>|<operation>", listed with their arguments,
// results and errors in the shell's OPERATIONS.md). A program grants them to its windows like
// its own commands: it puts the names of a grant set into a window's capability.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Names of the operations that OPERATIONS.md grants to `set` ("main", "overlay" or "child"),
// in the table's order; empty for an unknown set.
std::vector<std::string> operations_granted_to(std::string_view set);

// Every operation the table documents, in its order.
std::vector<std::string> documented_operations();

}  // namespace shell
