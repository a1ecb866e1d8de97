// Origins of URLs and of documents, and the access check over a context's grants.
#include <gtest/gtest.h>

#include "shell/testing/grant_cases.hpp"

#include "shell/context.hpp"
#include "shell/page_limits.hpp"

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

TEST(Origin, NormalisesOnlyBareSerialisedOrigins) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:3415", "http://127.0.0.1:3415"},
      {"http://localhost:3415", "http://localhost:3415"},
      {"http://127.0.0.1", "http://127.0.0.1:80"},  // a document leaves the default port out
      {"https://example.com", "https://example.com:443"},
      {"http://[::1]:3415", "http://[::1]:3415"},
      // An opaque origin (a sandboxed document, data:, a file) is never an origin to grant.
      {"null", ""},
      {"", ""},
      {"file://", ""},
      // Nothing but the serialised form: no path, query, user, escape or other spelling.
      {"http://127.0.0.1:3415/", ""},
      {"http://127.0.0.1:3415/x", ""},
      {"http://127.0.0.1:3415?x", ""},
      {"http://127.0.0.1:3415#x", ""},
      {"http://u@127.0.0.1:3415", ""},
      {"http://127%2e0.0.1:3415", ""},
      {"HTTP://127.0.0.1:3415", ""},
      {"http://127.0.0.1:03415", ""},
      {std::string("http://127.0.0.1:3415\0x", 23), ""},
      {"blob:http://127.0.0.1:3415", ""},
      {"http://127.0.0.1:3415.evil.com", ""},
  };
  for (const auto& [origin, normalized] : cases)
    EXPECT_EQ(shell::normalize_origin(origin), normalized) << origin;
}

TEST(AccessControl, GrantsByWindowOriginAndExactCommand) {
  shell::Context context;
  const std::vector<std::string> origins = {"http://127.0.0.1:3415", "http://localhost:3415"};
  const std::string listen(shell::LISTEN_OPERATION);
  context.capabilities = {
      {"main", {"main"}, origins, {"get_host_os", "load_token", listen}},
      {"overlay", {"meeting-recording-overlay"}, origins, {"get_host_os"}},
      {"debug", {"agent-debug"}, origins, {}},
      {"null", {"main"}, {"null", ""}, {"delete_token"}},  // an opaque origin is granted nothing
  };
  shell::testing::expect_grants(
      context, {
                   {"main", "http://127.0.0.1:3415", "load_token", true},
                   {"main", "http://localhost:3415", "load_token", true},
                   {"main", "http://127.0.0.1:3415", "event|listen", true},
                   {"meeting-recording-overlay", "http://127.0.0.1:3415", "get_host_os", true},
                   {"meeting-recording-overlay", "http://127.0.0.1:3415", "load_token", false},
                   {"meeting-recording-overlay", "http://127.0.0.1:3415", "event|listen", false},
                   {"agent-debug", "http://127.0.0.1:3415", "get_host_os", false},
                   {"main", "http://127.0.0.1:3416", "load_token", false},   // another port
                   {"main", "http://127.0.0.2:3415", "load_token", false},   // another host
                   {"main", "https://127.0.0.1:3415", "load_token", false},  // another scheme
                   {"main", "http://127.0.0.1:3415.evil.com", "load_token", false},
                   {"main", "http://127.0.0.1:3415/", "load_token", false},  // an address, not an origin
                   {"main", "null", "load_token", false},                    // a sandboxed document
                   {"main", "null", "delete_token", false},
                   {"main", "", "delete_token", false},
                   {"main", "http://127.0.0.1:3415", "LOAD_TOKEN", false},  // names are case-sensitive
                   {"main", "http://127.0.0.1:3415", "get_system_locale", false},
                   {"unknown", "http://127.0.0.1:3415", "get_host_os", false},
               });
  // A name is compared whole, a NUL and what follows it included.
  EXPECT_FALSE(
      shell::Grants(context).allows("main", "http://127.0.0.1:3415", std::string("load_token\0x", 12)));
}

TEST(AccessControl, RefusalsShowAShortPrefixOfLongNames) {
  using std::string_literals::operator""s;
  const std::string long_name(shell::MAX_NAME_BYTES + 1, 'x');
  const std::string prefix(shell::SHOWN_PREFIX_BYTES, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"load_token", "Command load_token not allowed by ACL"},
      {"get_host_os\0x"s, "Command get_host_os\0x not allowed by ACL"s},
      // Every name shown, as long as the system's own, is shown whole; a longer one by its prefix,
      // even when the web process let it through.
      {prefix, "Command " + prefix + " not allowed by ACL"},
      {std::string(shell::SHOWN_PREFIX_BYTES + 1, 'x'), "Command " + prefix + "… not allowed by ACL"},
      {std::string(shell::MAX_NAME_BYTES, 'x'), "Command " + prefix + "… not allowed by ACL"},
      {long_name, "Command " + prefix + "… not allowed by ACL"},
      {std::string(64 << 20, 'x'), "Command " + prefix + "… not allowed by ACL"},
      // Cut before a character, never inside one.
      {std::string(shell::SHOWN_PREFIX_BYTES - 1, 'x') + "é" + long_name,
       "Command " + std::string(shell::SHOWN_PREFIX_BYTES - 1, 'x') + "… not allowed by ACL"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(shell::acl_refusal(name), text) << name.size();
}

TEST(Labels, AreShortNamesWithoutControlCharacters) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"main", true},
      {"meeting-recording-overlay", true},
      {"fenêtre", true},
      {std::string(shell::MAX_LABEL_BYTES, 'l'), true},
      {std::string(shell::MAX_LABEL_BYTES + 1, 'l'), false},
      {std::string(1 << 20, 'l'), false},
      {"", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"\xff", false},
  };
  for (const auto& [label, valid] : cases) EXPECT_EQ(shell::is_valid_label(label), valid) << label.size();
}

}  // namespace
