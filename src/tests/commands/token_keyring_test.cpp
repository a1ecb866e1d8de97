// The token commands against Secret Services that a fresh or remote desktop may offer: none
// usable yet (the keyring would first have to be created), a locked one, one that never
// answers, and an unlocked one. Each case runs the command driver on a session bus of the
// test's own, where the Secret Service starts on demand beside a system prompter that nobody
// answers (a prompt would wait for ever). The driver answering at all shows that the window's
// main loop kept running; where the keyring cannot be used without a prompt the token goes to
// the 0600 file, where it can the token lives in the keyring, byte for byte.

#include <glib.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "driver_support.hpp"
#include "private_session_bus.hpp"

namespace {

using namespace driver_support;
using namespace private_session_bus;

// The answers of `calls` made by the driver on `bus`. Its main loop must keep running: a blocked
// one is reported when the driver's outer bound kills it.
// A keyring that may be used gets a generous bound: a busy machine's daemon may be slow, and only
// the service that never answers has to wait out the program's own bound.
std::vector<json> answers_on_bus(const UserFolders& home, const PrivateSessionBus& bus, const json& calls,
                                 std::string* stdout_text = nullptr, bool patient = false) {
  std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
  if (patient) env.emplace_back("TOVRANE_TEST_TIMERS=keyring_answer=120000");
  return call_all(home, calls, {}, env, stdout_text);
}

std::string base64(std::string_view bytes) {
  g_autofree gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  return std::string(encoded);
}

json call(const char* name, json args = json::object()) {
  return json::array({name, std::move(args)});
}
json resolved(const char* name, json value) {
  return {{"name", name}, {"resolved", std::move(value)}};
}

const std::string LOGIN_PASSWORD = "tovrane-keyring-test";

// Creates the login keyring with a password in the bus's data folder through a keyring daemon
// of the test's own; the daemon keeps running (the keyring unlocked) until `stop` is called
// on its pid.
GPid start_unlocked_keyring(PrivateSessionBus& bus) {
  GPid daemon =
      bus.start({"gnome-keyring-daemon", "--unlock", "--foreground", "--components=secrets"}, LOGIN_PASSWORD);
  EXPECT_TRUE(wait_until([&] { return fs::exists(bus.data_home() / "keyrings" / "login.keyring"); }))
      << "no login keyring was made";
  EXPECT_TRUE(wait_until([&] { return bus.has_owner("org.freedesktop.secrets"); }))
      << "the keyring never took its name";
  return daemon;
}

struct Case {
  const char* what;
  std::vector<Service> services;
  // Prepares the bus's keyring before the driver runs.
  std::function<void(PrivateSessionBus&)> prepare;
  bool keyring_usable;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"no keyring yet (making one would prompt)",
       {KEYRING_ON_DEMAND, PROMPTER},
       [](PrivateSessionBus&) {},
       false},
      {"a locked login keyring (unlocking would prompt)",
       {KEYRING_ON_DEMAND, PROMPTER},
       [](PrivateSessionBus& bus) {
         bus.stop(start_unlocked_keyring(bus));
         EXPECT_TRUE(wait_until([&] { return !bus.has_owner("org.freedesktop.secrets"); }));
       },
       false},
      {"a Secret Service that never answers",
       {{"org.freedesktop.secrets",
         fmt::format("/usr/bin/python3 {}/src/tests/commands/fixtures/silent_secret_service.py",
                     TOVRANE_SOURCE_DIR)},
        PROMPTER},
       [](PrivateSessionBus&) {},
       false},
      {"an unlocked login keyring",
       {PROMPTER},
       [](PrivateSessionBus& bus) { start_unlocked_keyring(bus); },
       true},
  };
  return all;
}

// A token with a NUL and a non-ASCII letter: the Secret Service must not cut it, the file must
// not refuse it.
const std::string TOKEN("to\0ken \xC3\xA9", 9);

// One case per kind of Secret Service, so that shards run them side by side.
class TokenKeyring : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TokenKeyring, CommandsAnswerAndKeepTheTokenWhereLoadFindsIt) {
  const Case& c = cases().at(GetParam());
  SCOPED_TRACE(c.what);
  PrivateSessionBus bus(c.services);
  ASSERT_FALSE(bus.address().empty());
  c.prepare(bus);
  UserFolders home;
  const fs::path file = home.app_root() / "token";

  std::string out;
  auto a = answers_on_bus(
      home, bus,
      json::array({call("load_token"), call("save_token", {{"token", TOKEN}}), call("load_token")}), &out,
      c.keyring_usable);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], resolved("load_token", nullptr));
  EXPECT_EQ(a[1], resolved("save_token", nullptr));
  EXPECT_EQ(a[2], resolved("load_token", TOKEN));
  if (c.keyring_usable) {
    EXPECT_NE(out.find("[TokenFile] Token saved to the Secret Service"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(file));

    // A token file is the latest save (made while the keyring could not take it): it wins,
    // and the next save to the keyring removes it.
    fs::create_directories(home.app_root());
    std::ofstream(file) << base64("from the file");
    a = answers_on_bus(
        home, bus,
        json::array({call("load_token"), call("save_token", {{"token", "again"}}), call("load_token")}),
        nullptr, true);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], resolved("load_token", "from the file"));
    EXPECT_EQ(a[2], resolved("load_token", "again"));
    EXPECT_FALSE(fs::exists(file));
  } else {
    EXPECT_NE(out.find("[TokenFile] Token saved to " + file.string()), std::string::npos) << out;
    EXPECT_EQ(read_file(file), base64(TOKEN));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(home.app_root()), 0700u);
  }

  a = answers_on_bus(home, bus, json::array({call("delete_token"), call("load_token")}), nullptr,
                     c.keyring_usable);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], resolved("delete_token", nullptr));
  EXPECT_EQ(a[1], resolved("load_token", nullptr));
  EXPECT_FALSE(fs::exists(file));
}

INSTANTIATE_TEST_SUITE_P(EveryService, TokenKeyring, ::testing::Range<std::size_t>(0, cases().size()));

}  // namespace
