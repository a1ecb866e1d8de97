// Origins of frame URLs and the access check over a context's grants.
#include <gtest/gtest.h>

#include "grant_cases.hpp"

#include "shell/context.hpp"

namespace {

TEST(Origin, NormalisesSchemeHostAndPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:3415/", "http://127.0.0.1:3415"},
      {"http://127.0.0.1:3415/chat?id=1#x", "http://127.0.0.1:3415"},
      {"HTTP://LOCALHOST:3415/a", "http://localhost:3415"},
      {"http://127.0.0.1/", "http://127.0.0.1:80"},
      {"https://example.com/", "https://example.com:443"},
      {"http://user:pw@127.0.0.1:3415/", "http://127.0.0.1:3415"},
      {"http://[::1]:3415/", "http://[::1]:3415"},
      {"blob:http://127.0.0.1:3415/5d1c", "http://127.0.0.1:3415"},
      {"file:///tmp/tovrane_loading.html", ""},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"", ""},
      {"not a url", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(shell::origin_of(url), origin) << url;
}

TEST(AccessControl, GrantsByWindowOriginAndExactCommand) {
  shell::Context context;
  const std::vector<std::string> origins = {"http://127.0.0.1:3415", "http://localhost:3415"};
  context.capabilities = {
      {"main", {"main"}, origins, {"get_host_os", "load_token"}},
      {"overlay", {"meeting-recording-overlay"}, origins, {"get_host_os"}},
      {"debug", {"agent-debug"}, origins, {}},
  };
  shell::testing::expect_grants(context, {
      {"main", "http://127.0.0.1:3415/", "load_token", true},
      {"main", "http://localhost:3415/x", "load_token", true},
      {"meeting-recording-overlay", "http://127.0.0.1:3415/desktop/meeting-recording-overlay", "get_host_os", true},
      {"meeting-recording-overlay", "http://127.0.0.1:3415/", "load_token", false},
      {"agent-debug", "http://127.0.0.1:3415/", "get_host_os", false},
      {"main", "http://127.0.0.1:3416/", "load_token", false},      // another port
      {"main", "http://127.0.0.2:3415/", "load_token", false},      // another host
      {"main", "https://127.0.0.1:3415/", "load_token", false},     // another scheme
      {"main", "http://127.0.0.1:3415.evil.com/", "load_token", false},
      {"main", "file:///tmp/tovrane_loading.html", "load_token", false},
      {"main", "about:blank", "load_token", false},
      {"main", "http://127.0.0.1:3415/", "LOAD_TOKEN", false},      // names are case-sensitive
      {"main", "http://127.0.0.1:3415/", "get_system_locale", false},
      {"unknown", "http://127.0.0.1:3415/", "get_host_os", false},
  });
}

}  // namespace
