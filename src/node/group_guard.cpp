#include "node/group_guard.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/process.hpp"
#include "common/own_executable.hpp"

namespace node {
namespace fs = std::filesystem;

namespace {

// The sentinel's first process exits as soon as the sentinel is in place: this bounds a stalled
// start on a loaded machine.
constexpr auto JOIN_LIMIT = std::chrono::seconds(10);
// Its exit status when the group is gone already (see group_sentinel/main.cpp).
constexpr int GROUP_GONE = 3;

bool is_executable(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::expected<fs::path, std::string> group_sentinel_program() {
  // Beside the program's path as read at start: after an update replaced the install folder, that
  // path names the new copy.
  static const auto found = []() -> std::expected<fs::path, std::string> {
    const auto& executable = sys::own_executable();
    if (executable && is_executable(executable->parent_path() / GROUP_SENTINEL_PROGRAM))
      return executable->parent_path() / GROUP_SENTINEL_PROGRAM;
#ifdef TOVRANE_GROUP_SENTINEL_BUILT
    // Test programs run from the build tree, away from the program's folder.
    if (is_executable(TOVRANE_GROUP_SENTINEL_BUILT)) return fs::path(TOVRANE_GROUP_SENTINEL_BUILT);
#endif
    return std::unexpected(fmt::format("{} is not beside {}", GROUP_SENTINEL_PROGRAM,
                                       executable ? executable->string() : std::string("the program")));
  }();
  return found;
}

std::expected<sys::UniqueFd, std::string> guard_process_group(pid_t pgid, std::string_view tree_mark) {
  auto program = group_sentinel_program();
  if (!program) return std::unexpected(program.error());
  process::SpawnOptions options;
  options.program = program->string();
  options.args = {std::to_string(pgid)};
  if (!tree_mark.empty()) options.args.emplace_back(tree_mark);
  options.env = process::Environment();
  options.cwd = std::filesystem::path("/").string();  // no folder of ours is held busy
  options.in = process::Stdio::pipe;
  options.out = process::Stdio::null;
  options.err = process::Stdio::null;
  auto started = process::spawn(options);
  if (!started)
    return std::unexpected(fmt::format("{} could not start: {}", GROUP_SENTINEL_PROGRAM, started.error()));
  process::Child& first = *started;
  auto ended = first.wait_for(JOIN_LIMIT);
  if (!ended || !*ended) {
    (void)first.end({});
    return std::unexpected(fmt::format("{} did not start within {} seconds", GROUP_SENTINEL_PROGRAM,
                                       std::chrono::duration_cast<std::chrono::seconds>(JOIN_LIMIT).count()));
  }
  const process::ExitStatus status = **ended;
  if (status.code() == GROUP_GONE) return std::unexpected(fmt::format("process group {} has ended", pgid));
  if (!status.success())
    return std::unexpected(fmt::format("{} failed ({})", GROUP_SENTINEL_PROGRAM, status.describe()));
  return first.take_stdin();
}

}  // namespace node
