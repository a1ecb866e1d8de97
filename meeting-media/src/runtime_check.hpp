// The packaged runtime check (`--check-runtime`): every element factory the capture graphs
// need, with the plug-in file that provides it, and a short synthetic recording through the
// same archive and capture-graph code as `--record`, touching no audio device.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace runtime_check {

struct Factory {
  std::string factory;
  std::string plugin;
  std::string license;
  std::string version;
  std::string filename;
};

struct RuntimeReport {
  std::vector<Factory> factories;
  std::uint64_t synthetic_archive_frames = 0;
};

// The factories the capture graphs need, in report order (the platform's source last).
const std::vector<std::string>& required_factories();

mm::Result<RuntimeReport> check();
// The report as one compact JSON line (without the newline).
std::string encode_report(const RuntimeReport& report);

// Runs the check; its report line (without the newline) for the command line to print.
mm::Result<std::string> run();

}  // namespace runtime_check
