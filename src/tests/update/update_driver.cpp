// update-driver: a test-only program that runs the updater's page commands through the real
// dispatcher, against the release fixture named on its command line.
//
//   update-driver 'ANNOUNCEMENT'
//       ANNOUNCEMENT is the release fixture's JSON line. Reads one JSON array per line on
//       standard input, ["COMMAND", {ARGS}], runs it and prints "@@ " and one JSON line:
//       {"name":..,"resolved":..} or {"name":..,"rejected":..}. Two more lines are understood:
//       ["wait_done", {"timeout_ms": N}] polls the download until it is done and prints the last
//       poll as resolved; ["rss"] prints {"name":"rss","resolved":{"rss_kb":N,"peak_kb":N}}
//       (VmRSS and VmHWM); ["clock"] prints {"name":"clock","resolved":{"ns":N}}, the
//       monotonic clock, so that a benchmark can time a command without the program's start;
//       ["load_libraries"] opens libcurl and libcrypto, which the program has opened by the time
//       a page can start a download (its server's readiness probe uses libcurl, which brings
//       libcrypto, from the start), so that a benchmark does not time their one-time loading.
//       The program's own console lines go to standard output and error as usual.
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "core/libcrypto.hpp"
#include "core/libcurl.hpp"
#include "release_fixture.hpp"
#include "update/config.hpp"

namespace {

using json = nlohmann::ordered_json;

// Resident memory now (VmRSS) and at its peak (VmHWM), in KiB.
std::uint64_t status_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
  return 0;
}

void print(const json& line) {
  std::cout << "@@ " << line.dump() << std::endl;
}

json run(const std::string& name, const json& args) {
  const commands::Row* row = commands::find(name);
  if (!row) return {{"name", name}, {"rejected", "unknown command"}};
  auto outcome = commands::run_command(*row, "main", args);
  if (outcome) return {{"name", name}, {"resolved", *outcome}};
  return {{"name", name}, {"rejected", outcome.error()}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: update-driver 'ANNOUNCEMENT'\n";
    return 2;
  }
  const json announcement = json::parse(argv[1]);
  update::UpdateConfig c;
  auto base = [&](const char* role) {
    return "https://" + announcement["hosts"][role].get<std::string>() + ":" +
           std::to_string(announcement["ports"][role].get<int>());
  };
  c.china_base = base("china");
  c.bucket_base = base("bucket");
  c.api_base = base("api");
  c.web_base = base("web");
  c.auth_domain = "code.test";
  c.ca_file = announcement["ca"].get<std::string>();
  c.region = "intl";
  c.timings = updatetest::test_timings();
  for (const char* role : {"china", "bucket", "api", "web", "cdn"})
    c.resolve.push_back(announcement["hosts"][role].get<std::string>() + ":" +
                        std::to_string(announcement["ports"][role].get<int>()) + ":127.0.0.1");
  update::testing::set_config(c);

  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    const json request = json::parse(line);
    const std::string name = request.at(0).get<std::string>();
    const json args = request.size() > 1 ? request.at(1) : json::object();
    if (name == "wait_done") {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(args.value("timeout_ms", 60'000));
      json last;
      for (;;) {
        last = run("poll_update_download_progress", json::object());
        if (last["resolved"]["done"] == true || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      last["name"] = "wait_done";
      print(last);
    } else if (name == "clock") {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
      print({{"name", "clock"}, {"resolved", {{"ns", ns}}}});
    } else if (name == "load_libraries") {
      (void)libcurl::api();
      (void)libcrypto::api();
      print({{"name", "load_libraries"}, {"resolved", true}});
    } else if (name == "rss") {
      print(
          {{"name", "rss"}, {"resolved", {{"rss_kb", status_kb("VmRSS")}, {"peak_kb", status_kb("VmHWM")}}}});
    } else {
      print(run(name, args));
    }
  }
  return 0;
}
