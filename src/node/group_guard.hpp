// Keeps the local web server's whole process group from outliving this program. The child that
// leads the group dies with us (a parent-death signal), but what it started does not: a small
// sentinel program (tovrane-group-sentinel, beside our executable) joins the group and waits on
// a pipe whose only writer is this program. When that pipe closes, because we ended however we
// ended (SIGKILL included) or because the handle holding it was dropped, the sentinel kills the
// whole group. Our own stops end the group with SIGKILL, the sentinel with it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace node {

inline constexpr const char* GROUP_SENTINEL_PROGRAM = "tovrane-group-sentinel";

// Starts the sentinel of process group `pgid` and waits until it has joined the group. Returns
// the lifeline: closing it ends the group at once, and with `tree_mark` (node/process_tree) also
// the marked processes wherever they are.
std::expected<sys::UniqueFd, std::string> guard_process_group(pid_t pgid, std::string_view tree_mark = {});

// The sentinel program: beside our executable (test programs also find the build tree's).
std::expected<std::filesystem::path, std::string> group_sentinel_program();

}  // namespace node
