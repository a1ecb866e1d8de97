// The keyboard shortcut listeners under the test session's X display, with keys pressed by
// xdotool (XTEST), so the listener reads the same global key state a user's keyboard sets.

#include <dirent.h>
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shortcuts/key_names.hpp"
#include "shortcuts/listeners.hpp"
#include "support/scoped_env.hpp"
#include "tests/key_watch.hpp"
#include "support/wait_until.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Collects what the listeners send, so a test can compare the whole sequence. seen_ and arrived_
// grow together under one mutex, so the same index in both means the same event. The sink keeps a
// pointer to this object, so the object has to outlive each listener registered with its sink.
class Events {
 public:
  shortcuts::EventSink sink() {
    return [this](const std::string& event, const json& payload) {
      std::lock_guard lock(mutex_);
      // The record has the same shape and key order as event() builds below; ordered_json compares
      // members in order, so the two must stay in step.
      seen_.push_back(json{{"event", event}, {"payload", payload}});
      arrived_.push_back(std::chrono::steady_clock::now());
    };
  }
  // Hands out a copy, so the caller can compare it without the lock while more events arrive.
  std::vector<json> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // at() throws if that event has not come yet, so call this after reach(index + 1) has returned
  // true.
  std::chrono::steady_clock::time_point arrival(std::size_t index) {
    std::lock_guard lock(mutex_);
    return arrived_.at(index);
  }
  // Waits until `count` events have arrived.
  bool reach(std::size_t count) {
    // Each check takes the lock only for the copy, so the sink can append between checks. The test
    // is >=, so surplus events pass here; the exact comparison on settled() is what catches them.
    return test_support::wait_until([&] { return seen().size() >= count; });
  }
  // What arrived once the listeners have been handed two readings more: a surplus event would
  // have come by then.
  std::vector<json> settled(test_support::KeyWatch& watch) {
    // With 40 readings so far, this waits for reading 42. EXPECT is used because ASSERT cannot
    // return from a function that has a result.
    EXPECT_TRUE(watch.readings_after(watch.readings() + 2));
    return seen();
  }

 private:
  std::mutex mutex_;
  std::vector<json> seen_;
  std::vector<std::chrono::steady_clock::time_point> arrived_;
};

// The expected record for one event. Pass the shortcut text exactly as it was registered, spaces
// included.
json event(const char* name, const char* shortcut, const char* state) {
  return json{{"event", name}, {"payload", json{{"shortcut", shortcut}, {"state", state}}}};
}

// Blocks until xdotool has exited. A failed ASSERT here returns from this function only, though it
// still marks the running test as failed.
void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<gchar*> argv;
  // The pointers lead into the strings of args, so the program name has to be inserted before this
  // loop: inserting later would move the strings and leave argv dangling. The list must end with a
  // null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  // The null environment means xdotool inherits this process's, DISPLAY included. A true result
  // says only that the program was started and waited for; its exit status is checked separately
  // below.
  ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                           nullptr, &status, &error))
      << error->message;
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
}

// For /proc/self/fd the count includes the descriptor that the iteration itself holds open. That
// extra one is there each time, so comparing two counts still shows exactly what was opened or
// left open between them.
std::size_t entries_of(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

// Threads of this process whose names come from the listeners, the key-state thread they
// share, or their X connections.
std::size_t listener_threads() {
  // A thread that ends between the listing and the read gives an empty name and is not counted.
  // Prefixes are compared because Linux keeps at most 15 characters of a thread name.
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("voice input") || name.starts_with("screen capture") ||
        name.starts_with("key state") || name.starts_with("x11 connect"))
      ++n;
  }
  return n;
}

// One column serves both results, so a text that is wrongly accepted shows up as a key name where
// a message was expected.
struct ParseCase {
  const char* text;
  std::string outcome;  // the key name, or the rejection text
};

TEST(ShortcutTexts, VoiceInputShortcutsParseOrGiveTheirTexts) {
  // The rows fix these rules: spaces around a part are dropped, a digit becomes a Key name (5
  // gives Key5), names are case-sensitive, and the last of several keys wins (Shift+A+B gives B).
  // An unknown name is quoted in the message with quotes and backslashes escaped.
  const std::vector<ParseCase> cases = {
      {"Shift+V", "V"},
      {" Shift + V ", "V"},
      {"Shift+5", "Key5"},
      {"Ctrl+Alt+Cmd+F12", "F12"},
      {"LMeta+LOption", "LOption"},
      {"Shift+A+B", "B"},
      {"V", "Voice input shortcut must include at least one modifier and one key (e.g. Shift+V)."},
      {"Shift+", "Voice input shortcut must include at least one modifier and one key (e.g. Shift+V)."},
      {"Shift+Ctrl", "Voice input shortcut must include a non-modifier key (e.g. Shift+V)."},
      {"V+B", "Voice input shortcut must include a modifier (Ctrl/Shift/Alt/Cmd)."},
      {"Shift+Foo", "Unsupported voice input key \"Foo\". Use a modifier+key combo (e.g. Shift+V)."},
      {"Shift+v", "Unsupported voice input key \"v\". Use a modifier+key combo (e.g. Shift+V)."},
      {"shift+V", "Unsupported voice input key \"shift\". Use a modifier+key combo (e.g. Shift+V)."},
      {"Shift+\"x\\", "Unsupported voice input key \"\\\"x\\\\\". Use a modifier+key combo (e.g. Shift+V)."},
      {"Shift+--display=:9",
       "Unsupported voice input key \"--display=:9\". Use a modifier+key combo (e.g. Shift+V)."},
  };
  for (const auto& c : cases) {
    auto parsed = shortcuts::parse_voice_shortcut(c.text);
    EXPECT_EQ(parsed ? parsed->key : parsed.error(), c.outcome) << c.text;
  }
}

TEST(ShortcutTexts, CaptureKeysAreSingleKeyNames) {
  // Unlike the voice shortcut, a bare digit is refused here, and so is a combination: the whole
  // text has to be one key name.
  const std::vector<ParseCase> cases = {
      {"F9", "F9"},
      {" Enter ", "Enter"},
      {"NumpadEnter", "NumpadEnter"},
      {"f9", "Unsupported vantrel capture key \"f9\". Use a single key name (e.g. Enter or F9)."},
      {"9", "Unsupported vantrel capture key \"9\". Use a single key name (e.g. Enter or F9)."},
      {"Shift+F9", "Unsupported vantrel capture key \"Shift+F9\". Use a single key name (e.g. Enter or F9)."},
  };
  for (const auto& c : cases) {
    auto parsed = shortcuts::parse_capture_key(c.text);
    EXPECT_EQ(parsed ? *parsed : parsed.error(), c.outcome) << c.text;
  }
}

TEST(ShortcutTexts, EveryKeyNameHasAKeysym) {
  std::size_t names = 0;
  for (const char* n :
       {"Key0", "Z", "F20", "Escape", "RAlt", "ROption", "Command", "NumpadEquals", "Slash"}) {
    EXPECT_FALSE(shortcuts::keysyms_of(n).empty()) << n;
    ++names;
  }
  EXPECT_TRUE(shortcuts::keysyms_of("Foo").empty());
  // One name can stand for several keysyms, so callers must not expect a single value.
  EXPECT_EQ(shortcuts::keysyms_of("RAlt").size(), 2u);
  EXPECT_EQ(names, 9u);
}

// Keys go down and up through XTEST, one xdotool call each, in the order given.
void press(const std::vector<std::string>& keys) {
  // press({"shift", "ctrl"}) runs "xdotool keydown shift keydown ctrl". These are xdotool's names;
  // the watch reports the same keys as LShift and LControl.
  std::vector<std::string> args;
  for (const auto& key : keys) args.insert(args.end(), {"keydown", key});
  xdotool(args);
}
void release(const std::vector<std::string>& keys) {
  std::vector<std::string> args;
  for (const auto& key : keys) args.insert(args.end(), {"keyup", key});
  xdotool(args);
}

// The keys the tests press, by their names for the listeners.
const std::vector<std::string> WATCHED{"LShift", "LControl", "V", "B", "F9"};

TEST(ShortcutListeners, VoiceShortcutSendsOnePressAndOneRelease) {
  Events events;
  // Registration answers with the text it was given; value_or turns a rejection into "?", so the
  // comparison fails instead of reading a missing value.
  ASSERT_EQ(shortcuts::register_voice_input_shortcut_impl(events.sink(), "Shift+V").value_or("?"), "Shift+V");
  test_support::KeyWatch watch(WATCHED);
  ASSERT_TRUE(watch.started());
  // Each key stays down until the listener has reported what it saw.
  press({"shift"});
  // Shift has to be seen down before V is pressed, so that the modifier and the key reach the
  // listener in a known order.
  ASSERT_TRUE(watch.shows({"LShift"}));
  press({"v"});
  ASSERT_TRUE(events.reach(1));
  release({"v"});
  ASSERT_TRUE(events.reach(2));
  release({"shift"});
  ASSERT_TRUE(watch.shows({}));
  // Exact equality also shows that holding the keys over several readings does not repeat the
  // press.
  EXPECT_EQ(events.settled(watch), (std::vector<json>{event("voice-input-shortcut", "Shift+V", "Pressed"),
                                                      event("voice-input-shortcut", "Shift+V", "Released")}));
  watch.stop();
  shortcuts::stop_voice_input_listener();
  EXPECT_FALSE(shortcuts::voice_input_listener_running());
}

TEST(ShortcutListeners, ExtraModifiersDoNotMatterAndReleasingTheModifierReleases) {
  Events events;
  ASSERT_TRUE(shortcuts::register_voice_input_shortcut_impl(events.sink(), " Shift + V "));
  test_support::KeyWatch watch(WATCHED);
  ASSERT_TRUE(watch.started());
  press({"shift", "ctrl"});
  ASSERT_TRUE(watch.shows({"LShift", "LControl"}));
  press({"v"});
  ASSERT_TRUE(events.reach(1));
  // V and Ctrl are still down here: losing the required modifier alone ends the shortcut, and
  // letting go of the rest afterwards must add no event.
  release({"shift"});
  ASSERT_TRUE(events.reach(2));
  release({"v", "ctrl"});
  ASSERT_TRUE(watch.shows({}));
  EXPECT_EQ(events.settled(watch),
            (std::vector<json>{event("voice-input-shortcut", " Shift + V ", "Pressed"),
                               event("voice-input-shortcut", " Shift + V ", "Released")}));
  watch.stop();
  shortcuts::stop_voice_input_listener();
}

TEST(ShortcutListeners, RegisteringAgainKeepsTheFirstShortcut) {
  Events events;
  ASSERT_EQ(shortcuts::register_voice_input_shortcut_impl(events.sink(), "Shift+V").value_or("?"), "Shift+V");
  // The second call succeeds and returns its own text even though the first shortcut stays in
  // force, so the returned text does not tell which one is active.
  EXPECT_EQ(shortcuts::register_voice_input_shortcut_impl(events.sink(), "Ctrl+B").value_or("?"), "Ctrl+B");
  test_support::KeyWatch watch(WATCHED);
  ASSERT_TRUE(watch.started());
  // The second shortcut is held until the listener has been handed it: it sends nothing.
  press({"ctrl", "b"});
  ASSERT_TRUE(watch.shows({"LControl", "B"}));
  release({"b", "ctrl"});
  ASSERT_TRUE(watch.shows({}));
  press({"shift", "v"});
  ASSERT_TRUE(events.reach(1));
  release({"v", "shift"});
  ASSERT_TRUE(events.reach(2));
  EXPECT_EQ(events.settled(watch), (std::vector<json>{event("voice-input-shortcut", "Shift+V", "Pressed"),
                                                      event("voice-input-shortcut", "Shift+V", "Released")}));
  watch.stop();
  shortcuts::stop_voice_input_listener();
}

TEST(ShortcutListeners, CaptureKeyIsDebouncedForFiveSeconds) {
  Events events;
  ASSERT_EQ(shortcuts::register_screen_capture_shortcut_impl(events.sink(), "F9").value_or("?"), "F9");
  test_support::KeyWatch watch(WATCHED);
  ASSERT_TRUE(watch.started());
  // Only a press is expected for the capture key; its release sends nothing.
  const auto one = event("screen-capture-shortcut", "F9", "Pressed");
  // events_after is the running total, not the number for this tap. An ASSERT in the lambda leaves
  // only the lambda, hence the ASSERT_NO_FATAL_FAILURE around its calls.
  const auto tap_seen = [&](std::size_t events_after) {
    press({"F9"});
    ASSERT_TRUE(events.reach(events_after));
    release({"F9"});
    ASSERT_TRUE(watch.shows({}));
  };
  ASSERT_NO_FATAL_FAILURE(tap_seen(1));
  // A second press within the quiet time, held until the listener has been handed it, sends nothing.
  press({"F9"});
  ASSERT_TRUE(watch.shows({"F9"}));
  release({"F9"});
  ASSERT_TRUE(watch.shows({}));
  EXPECT_EQ(events.settled(watch), std::vector<json>{one});

  // Once the quiet time after the first event has passed, a press is sent again.
  std::this_thread::sleep_until(events.arrival(0) + shortcuts::CAPTURE_DEBOUNCE + shortcuts::POLL_PERIOD);
  ASSERT_NO_FATAL_FAILURE(tap_seen(2));
  EXPECT_EQ(events.settled(watch), (std::vector<json>{one, one}));

  // A new registration sends the next press at once.
  shortcuts::stop_screen_capture_listener();
  // There is no wait before this registration, so the quiet time started by the second event must
  // not carry over to the new listener.
  ASSERT_TRUE(shortcuts::register_screen_capture_shortcut_impl(events.sink(), "F9"));
  ASSERT_NO_FATAL_FAILURE(tap_seen(3));
  EXPECT_EQ(events.settled(watch), (std::vector<json>{one, one, one}));
  watch.stop();
  shortcuts::stop_screen_capture_listener();
}

TEST(ShortcutListeners, RapidRegisterAndUnregisterLeaveNoThreadOrConnection) {
  // Taken before anything is registered, so it is the level the descriptors must return to at the
  // end.
  const std::size_t fds_before = entries_of("/proc/self/fd");
  Events events;
  // The count sees a running listener.
  ASSERT_TRUE(shortcuts::register_voice_input_shortcut_impl(events.sink(), "Shift+F1"));
  EXPECT_EQ(listener_threads(), 1u);
  shortcuts::stop_voice_input_listener();
  // The two kinds at once, each on a thread of its own, so registrations and stops overlap.
  std::thread capture([&] {
    // Each round stops its listener at once, so many stops fall close to the start. EXPECT keeps
    // the loop going after a failure, so each registration is still paired with a stop.
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(shortcuts::register_screen_capture_shortcut_impl(events.sink(), "Enter"));
      shortcuts::stop_screen_capture_listener();
    }
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(shortcuts::register_voice_input_shortcut_impl(events.sink(), "Ctrl+Alt+F20"));
    shortcuts::stop_voice_input_listener();
  }
  // Both loops must be over before the checks below; otherwise a capture listener could still be
  // running and be counted.
  capture.join();
  EXPECT_FALSE(shortcuts::voice_input_listener_running());
  EXPECT_FALSE(shortcuts::screen_capture_listener_running());
  EXPECT_EQ(listener_threads(), 0u);
  EXPECT_EQ(entries_of("/proc/self/fd"), fds_before);
}

// Both listeners read the keyboard through one thread and one X connection, and each still
// sends only its own events.
TEST(ShortcutListeners, BothListenersShareOneThreadAndOneConnection) {
  const std::size_t fds_before = entries_of("/proc/self/fd");
  Events events;
  ASSERT_TRUE(shortcuts::register_voice_input_shortcut_impl(events.sink(), "Shift+V"));
  ASSERT_TRUE(shortcuts::register_screen_capture_shortcut_impl(events.sink(), "F9"));
  EXPECT_EQ(listener_threads(), 1u);
  // One descriptor more for two listeners: the single shared X connection.
  EXPECT_EQ(entries_of("/proc/self/fd"), fds_before + 1);
  {
    // The watch reads on the listeners' thread and connection too.
    test_support::KeyWatch watch(WATCHED);
    ASSERT_TRUE(watch.started());
    press({"F9"});
    ASSERT_TRUE(events.reach(1));
    release({"F9"});
    ASSERT_TRUE(watch.shows({}));
    press({"shift", "v"});
    ASSERT_TRUE(events.reach(2));
    release({"v", "shift"});
    ASSERT_TRUE(events.reach(3));
    // Both listeners write to the same Events, so this also checks that F9 sends no voice event
    // and Shift+V no capture event.
    EXPECT_EQ(events.settled(watch),
              (std::vector<json>{event("screen-capture-shortcut", "F9", "Pressed"),
                                 event("voice-input-shortcut", "Shift+V", "Pressed"),
                                 event("voice-input-shortcut", "Shift+V", "Released")}));
    // Stopping one leaves the other listening.
    shortcuts::stop_screen_capture_listener();
    EXPECT_TRUE(shortcuts::voice_input_listener_running());
    press({"shift", "v"});
    ASSERT_TRUE(events.reach(4));
    release({"v", "shift"});
    ASSERT_TRUE(events.reach(5));
    // Three events from before plus one press and one release: the stopped capture listener adds
    // nothing, and the voice listener still works.
    EXPECT_EQ(events.settled(watch).size(), 5u);
  }
  shortcuts::stop_voice_input_listener();
  // The shared thread and connection must last until the final user is gone, and no longer.
  EXPECT_EQ(listener_threads(), 0u);
  EXPECT_EQ(entries_of("/proc/self/fd"), fds_before);
}

TEST(ShortcutListeners, WithoutADisplayRegistrationAsksForAccessibility) {
  test_support::ScopedEnv env;
  env.unset("DISPLAY");
  Events events;
  // The shortcut text is a valid one, so the error comes from the missing display and not from
  // parsing.
  EXPECT_EQ(shortcuts::register_voice_input_shortcut_impl(events.sink(), "Shift+V").error(),
            shortcuts::ACCESSIBILITY_REQUIRED);
  EXPECT_EQ(shortcuts::register_screen_capture_shortcut_impl(events.sink(), "F9").error(),
            shortcuts::ACCESSIBILITY_REQUIRED);
  // A failed registration must not leave a listener marked as running.
  EXPECT_FALSE(shortcuts::voice_input_listener_running());
  EXPECT_FALSE(shortcuts::screen_capture_listener_running());
  // The checks above follow the constant whatever it says; this one fixes its exact wording.
  EXPECT_EQ(
      std::string(shortcuts::ACCESSIBILITY_REQUIRED),
      "Accessibility permission is required for the global capture shortcut. Enable Tovrane under System Settings \u2192 Privacy & Security \u2192 Accessibility.");
}

}  // namespace
