// Test support: a table of access checks and their expected verdicts, for any test of the grants
// a program gives (the shell's own and its users').
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "shell/context.hpp"

namespace shell::testing {

struct GrantCase {
  const char* window;
  const char* origin;  // the calling document's security origin, as it reports it
  const char* command;
  bool allowed;
};

// Through the access check the shell runs for every page call.
inline void expect_grants(const Context& context, const std::vector<GrantCase>& cases) {
  const Grants grants(context);
  for (const auto& c : cases)
    EXPECT_EQ(grants.allows(c.window, c.origin, c.command), c.allowed)
        << c.window << " " << c.origin << " " << c.command;
}

}  // namespace shell::testing
