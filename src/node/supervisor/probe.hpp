// The readiness probe of the local web server: one GET /ping on 127.0.0.1:3415 with a bounded
// connection and answer; the server is ready when the answer's status line holds " 200 ".
#pragma once

#include <string_view>

namespace node {

// GET /ping on 127.0.0.1:3415; true when the status line holds " 200 ".
bool ping_sidecar_http();
// Whether an HTTP answer's first line holds " 200 " (the probe's rule).
bool ping_answer_is_ready(std::string_view answer);

}  // namespace node
