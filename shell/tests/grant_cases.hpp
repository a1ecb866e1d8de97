// A table of access checks and their expected verdicts, shared by the grant tests.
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

inline void expect_grants(const Context& context, const std::vector<GrantCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(is_allowed(context, c.window, c.origin, c.command), c.allowed)
        << c.window << " " << c.origin << " " << c.command;
}

}  // namespace shell::testing
