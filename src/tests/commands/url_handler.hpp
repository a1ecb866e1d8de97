// A stand-in for the desktop's default application of some types: a desktop entry and the
// defaults list under a private XDG_DATA_HOME, so that GIO starts a script that logs what it
// was asked to open.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace url_handler {

namespace fs = std::filesystem;

// A handler registered under `data_home` for `mime_types` that waits until `<log_dir>/release`
// exists, then writes its signal masks to `<log_dir>/signals.txt`, its session to
// `<log_dir>/session.txt`, and appends its argument to
// `<log_dir>/opened.log`.
inline void register_handler(const fs::path& data_home, const fs::path& log_dir,
                             const std::vector<std::string>& mime_types) {
  fs::create_directories(data_home / "applications");
  const fs::path handler = log_dir / "handler.sh";
  std::ofstream(handler) << fmt::format(
      "#!/bin/sh\nfor i in $(seq 60); do [ -e '{0}/release' ] && break; sleep 0.5; done\n"
      // Read by the shell itself: a command it started could read the shell's mask while the
      // shell blocks every signal around starting it.
      "while read -r line; do case \"$line\" in Sig*) printf '%s\\n' \"$line\";; esac; done "
      "< /proc/$$/status > '{0}/signals.txt'\n"
      "cut -d' ' -f6 /proc/$$/stat > '{0}/session.txt'\n"
      "printf '%s\\n' \"$1\" >> '{0}/opened.log'\n",
      log_dir.string());
  fs::permissions(handler, fs::perms::owner_all);
  std::string types;
  std::string defaults = "[Default Applications]\n";
  for (const auto& type : mime_types) {
    types += type + ";";
    defaults += type + "=tovrane-test-handler.desktop\n";
  }
  std::ofstream(data_home / "applications/tovrane-test-handler.desktop") << fmt::format(
      "[Desktop Entry]\nType=Application\nName=Test handler\nExec={} %u\nMimeType={}\nNoDisplay=true\n",
      handler.string(), types);
  std::ofstream(data_home / "applications/mimeapps.list") << defaults;
}

}  // namespace url_handler
