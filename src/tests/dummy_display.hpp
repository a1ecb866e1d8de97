// An X display of a test's own with several monitors, side by side from left to right, the
// first one primary: Xorg with the dummy video driver, one RandR output per monitor. (Xvfb has
// a single RandR output, and its Xinerama screens are not monitors to GTK.) The server runs as a
// seat other than seat0, so it opens no console and needs none, as root or not; it reads only
// the configuration written here, and logs into the same private folder.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "tests/xvfb_display.hpp"

namespace test_display {

class DummyXorg : public Server {
 public:
  struct Monitor {
    int width;
    int height;
  };

  explicit DummyXorg(const std::vector<Monitor>& monitors) {
    std::filesystem::create_directory(dir_.path() / "conf.d");
    std::ofstream(dir_.path() / "xorg.conf") << config(monitors);
    // Starting the dummy driver and GLX takes a few seconds on a loaded machine.
    start(
        [&](const std::string& name) {
          return std::vector<std::string>{XORG,         name,
                                          "-seat",      "seat-test",
                                          "-config",    (dir_.path() / "xorg.conf").string(),
                                          "-configdir", (dir_.path() / "conf.d").string(),
                                          "-logfile",   (dir_.path() / "Xorg.log").string(),
                                          "-nolisten",  "tcp",
                                          "-noreset"};
        },
        std::chrono::seconds(60));
  }
  ~DummyXorg() override { stop(); }

 private:
  // The server itself: Debian's /usr/bin/Xorg is a script that may hand over to a wrapper
  // which lets only console users start it.
  static constexpr const char* XORG = "/usr/lib/xorg/Xorg";

  // A mode with short blanking for each size; the dummy driver draws nothing, so any timing
  // inside the monitors' wide ranges will do.
  static std::string modeline(const Monitor& m) {
    const double clock_mhz = (m.width + 24) * (m.height + 3) * 60 / 1e6;
    return fmt::format("Modeline \"{}x{}\" {:.2f} {} {} {} {} {} {} {} {}", m.width, m.height, clock_mhz,
                       m.width, m.width + 8, m.width + 16, m.width + 24, m.height, m.height + 1, m.height + 2,
                       m.height + 3);
  }

  static std::string config(const std::vector<Monitor>& monitors) {
    std::string text =
        "Section \"ServerFlags\"\n"
        "  Option \"AutoAddDevices\" \"false\"\n"
        "  Option \"AutoEnableDevices\" \"false\"\n"
        "  Option \"DontVTSwitch\" \"true\"\n"
        "EndSection\n";
    std::string outputs;
    int x = 0, height = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const Monitor& m = monitors[i];
      text += fmt::format(
          "Section \"Monitor\"\n"
          "  Identifier \"head{0}\"\n"
          "  HorizSync 1-10000\n"
          "  VertRefresh 1-1000\n"
          "  {1}\n"
          "  Option \"PreferredMode\" \"{2}x{3}\"\n"
          "  Option \"Position\" \"{4} 0\"\n"
          "  Option \"Enable\" \"true\"\n"
          "  Option \"Primary\" \"{5}\"\n"
          "EndSection\n",
          i, modeline(m), m.width, m.height, x, i == 0 ? "true" : "false");
      outputs += fmt::format("  Option \"Monitor-DUMMY{0}\" \"head{0}\"\n", i);
      x += m.width;
      height = std::max(height, m.height);
    }
    // The frame buffer holds the whole desktop at 32 bits a pixel, with room to spare.
    const long video_kb = static_cast<long>(x) * height * 4 * 2 / 1024;
    text += fmt::format(
        "Section \"Device\"\n"
        "  Identifier \"dummy\"\n"
        "  Driver \"dummy\"\n"
        "  VideoRam {}\n"
        "{}"
        "EndSection\n"
        "Section \"Screen\"\n"
        "  Identifier \"screen\"\n"
        "  Device \"dummy\"\n"
        "  Monitor \"head0\"\n"
        "  DefaultDepth 24\n"
        "  SubSection \"Display\"\n"
        "    Depth 24\n"
        "    Virtual {} {}\n"
        "  EndSubSection\n"
        "EndSection\n",
        video_kb, outputs, x, height);
    return text;
  }

  test_support::TempDir dir_{"tovrane-xorg"};
};

}  // namespace test_display
