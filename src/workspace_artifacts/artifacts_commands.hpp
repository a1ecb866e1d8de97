// Body of the workspace artifact listing as the command table calls it.
#pragma once

#include "commands/table.hpp"

namespace workspace_artifacts::bind {

commands::Outcome list_workspace_artifacts(const commands::Context&, const commands::Args&);

}  // namespace workspace_artifacts::bind
