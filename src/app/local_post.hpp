// A short POST to the local web server, for the notices the program sends it (the scheduler's
// stop at quit, power events): no proxy, no redirect, no signal, bounded by a time limit, the
// answer's body not read. Any thread; blocks for at most the time limit.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace local_post {

struct Answer {
  long status = 0;
  std::string reason;  // the status line's reason phrase ("Internal Server Error"), may be empty
};

struct Failure {
  bool no_client = false;  // the HTTP client could not be set up; else the transfer failed
  std::string text;        // curl's description
};

// Posts `body`, with `content_type` ("" sends no Content-Type header) and no "Expect" header.
std::expected<Answer, Failure> post(const std::string& url, const std::string& body, std::string_view content_type,
                                    std::chrono::milliseconds timeout);

}  // namespace local_post
