// The single-flight start of the web server: the first start on its own thread, each start's
// thread that tries the runtime sources in order (system, bundled, downloaded) until one
// serves, and what a start reports when it is over.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/runtime.hpp"

namespace shell {
class AppHandle;
}

namespace node {

// Starts the first start of the program on a new thread (the setup hook calls this).
void spawn_production_start_thread(const shell::AppHandle& app);

// The right to run the one start that may run at a time. Whoever stops the server to start it
// again takes the claim first, so that it never stops the child of a start in progress; the
// start thread holds it until its tries are over, and it is given back however its holder goes.
class StartupClaim {
 public:
  // None while another start holds the claim.
  static std::optional<StartupClaim> take();
  StartupClaim(StartupClaim&& other) noexcept;
  StartupClaim& operator=(StartupClaim&&) = delete;
  ~StartupClaim();

 private:
  StartupClaim() = default;
  bool held_ = true;
};

// Starts the web server on a start thread of its own, unless a start is already running.
void start_nextjs_server(const shell::AppHandle& app);
// The same with the claim taken already.
void start_nextjs_server(const shell::AppHandle& app, StartupClaim claim);

// Tries the sources in order until one starts the server. Returns the runtime's path, or the
// final failure text: a lookup's own failure when it was the one cause (every other source had
// no runtime), otherwise the summary of every attempt.
std::expected<std::string, std::string> start_with_first_working_node(
    const std::vector<NodeSource>& sources,
    const std::function<std::expected<void, std::string>(const std::string& name, const std::string& path)>&
        try_candidate);

// Whether a try's failure ends the whole start at once: the database upgrade or another
// program on the port stopped it, not the runtime, so every other runtime would fail the same
// way (and the managed one would be downloaded for nothing); or a stop took the try's child.
bool ends_every_try(std::string_view failure);

}  // namespace node
