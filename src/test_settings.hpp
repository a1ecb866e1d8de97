// The one place where the program reads its test settings (test builds only; the source is left
// out of release builds, which therefore cannot even link a call to it). Tests run the program,
// or the command driver, as a child process and hand it settings on its command line and in its
// environment; each value goes to the `testing::set_…` setter of the module that owns it, so no
// module reads a test setting of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace test_settings {

// What the program's own start does differently under a test.
struct StartOptions {
  std::optional<std::string> main_url;     // --test-main-url=URL: the main window shows URL
  std::optional<std::string> overlay_url;  // --test-overlay-url=URL: so does the overlay
  bool no_server = false;      // --test-no-server (implied by a main URL): the test plays the server
  bool stall_at_exit = false;  // --test-stall-at-exit: the end stalls after the event loop
};

// Reads, once at start, before anything is started:
//   --test-print-export=DIR          printing writes PDFs into DIR instead of showing a dialog
//   TOVRANE_TEST_TIMERS              "name=ms,name=ms": the named timers set (see the table; the
//                                    meeting helper reads its own names from it too)
//   TOVRANE_TEST_SCREENSHOT_TOOL     the composer screenshot's capture tool
//   TOVRANE_TEST_COMPLETED_DOWNLOAD  an update image taken as the completed download
// and the start options above. Unknown timer names and malformed values are ignored.
StartOptions apply(const std::vector<std::string>& args);

}  // namespace test_settings
