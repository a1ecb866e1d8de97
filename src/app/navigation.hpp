// Navigation to the local web server: the navigation thread waits until the server answers,
// then points the main window and the meeting-recording overlay at it; the loading-status
// thread writes progress texts into the loading page meanwhile; a start-up error (or no answer
// in 300 s) is shown on the loading page in red.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace navigation {

// The local web server's address, "http://127.0.0.1:3415" (`app_context::APP_ORIGIN`).
std::string server_url();
// The overlay page: the server address + "/desktop/meeting-recording-overlay".
std::string overlay_url();

// Script that shows "Error: {message}" in red on the loading page, hides the spinner and shows
// the restart hint.
std::string startup_error_script(std::string_view message);

// Script that writes one progress text into the loading page's status element.
std::string loading_status_script(std::string_view text);

// How long the navigation thread waits and when the progress texts appear.
struct Timings {
  std::chrono::milliseconds cycle{25};
  unsigned max_cycles = 12000;  // 300 s at 25 ms
  std::chrono::milliseconds status_slice{500};
  std::chrono::milliseconds setting_up{4000};
  std::chrono::milliseconds almost_ready{15000};
  std::chrono::milliseconds first_run{60000};
};
// The timings in force (test builds may shorten them).
Timings timings();

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_timings(const Timings& timings);
}  // namespace testing
#endif

// Waits for the server and navigates (the body of the navigation thread).
void wait_and_navigate(const shell::AppHandle& app);

// Starts the navigation thread (guarded scope "wait_and_navigate thread"; its failure text
// becomes the start-up error). A thread that cannot be created is fatal.
void spawn_navigation_thread(const shell::AppHandle& app);

}  // namespace navigation
