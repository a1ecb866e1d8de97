// Test builds only: the one place where the helper reads test settings from its environment.
// Tests run the helper as a child process, so they hand it settings as environment variables;
// each is routed to the setter of the value it changes. Release builds have no such variables.
#pragma once

namespace mm::testing {

// Reads, once at start:
//   TOVRANE_TEST_MIC_SOURCE, TOVRANE_TEST_SYSTEM_SOURCE  a scripted stand-in for that device
//   TOVRANE_TEST_LOOP_HANG_MS                            the control loop hangs once, after the
//                                                        first frames, for that long
//   TOVRANE_TEST_TIMERS                                  "name=ms,...": the watchdog's deadlines
//                                                        media_watchdog_start, _stop, _stall and
//                                                        _grace; other names (the desktop
//                                                        program's, passed on to it) are ignored
void apply_environment();

}  // namespace mm::testing
