// The shell operation tests' shared table runner: calls made one after another from one page
// through the command driver, each answer checked against its row.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_support.hpp"

namespace shell_operations_test {

using namespace driver_support;

// The refusal of an operation the calling window is not granted.
inline std::string acl(const std::string& op) {
  return fmt::format("Command {} not allowed by ACL", op);
}

// One call of a table and its expected answer, {"resolved": ..} or {"rejected": ..}; with
// `exact` false only the outcome and the type of its value are checked (a generated id, a
// parser's message).
struct Step {
  std::string op;
  json args;
  json answer;
  bool exact = true;
};

inline json ok(json value) {
  return json({{"resolved", std::move(value)}});
}
inline json refused(std::string text) {
  return json({{"rejected", std::move(text)}});
}

// Makes the steps' calls one after another from one page and checks each answer.
inline void expect_answers(const std::vector<Step>& steps) {
  json calls = json::array();
  for (const auto& step : steps) calls.push_back(json::array({step.op, step.args}));
  UserFolders home;
  const auto answers = call_all(home, calls, {});
  ASSERT_EQ(answers.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    json expected = steps[i].answer;
    expected["name"] = steps[i].op;
    if (steps[i].exact) {
      EXPECT_EQ(answers[i], expected) << i;
      continue;
    }
    const auto outcome = steps[i].answer.begin();
    ASSERT_TRUE(answers[i].contains(outcome.key())) << i << " " << answers[i];
    EXPECT_EQ(answers[i].at(outcome.key()).type(), outcome.value().type()) << i << " " << answers[i];
  }
}

}  // namespace shell_operations_test
