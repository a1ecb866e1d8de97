// How a test page reports to the test's server: `post(path, body)` sends the body as JSON and,
// when the request fails on the way, sends it again (at most 20 times, 200 ms apart). WebKit
// now and then fails a page's request itself on a busy machine, or just after the program was
// stopped for a while; without a second try the report would be lost and the test would miss an
// event that did come. Only a request that got no answer is sent again.
#pragma once

namespace test_support {

inline constexpr const char* PAGE_POST = R"(
const post = async (path, body) => {
  for (let i = 0; ; i++) {
    try { return await fetch(path, {method: 'POST', body: JSON.stringify(body)}); }
    catch (e) { if (i >= 20) throw e; await new Promise((r) => setTimeout(r, 200)); }
  }
};
)";

}  // namespace test_support
