/*
 * Runs a body between gtest's stdout and stderr captures and splits captured text into lines;
 * captures cannot nest, since gtest allows one capturer per stream.
 */
#include "capture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace unit {

Captured capture(const std::function<void()>& body) {
  // Keeps text buffered earlier out of the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  Captured captured;
  captured.err = ::testing::internal::GetCapturedStderr();
  captured.out = ::testing::internal::GetCapturedStdout();
  return captured;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace unit
