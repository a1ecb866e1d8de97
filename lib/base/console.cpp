#include "base/console.hpp"

#include <cstdio>
#include <string>

namespace console {

namespace {

// One write per line: a line and its end-of-line never interleave with another thread's.
void write_line(std::FILE* stream, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
}

}  // namespace

void out(std::string_view line) {
  write_line(stdout, line);
}

void err(std::string_view line) {
  write_line(stderr, line);
}

}  // namespace console
