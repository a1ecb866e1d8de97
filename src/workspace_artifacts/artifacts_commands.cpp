/*
 * Turns a command's positional arguments into a workspace listing and answers with its error or a
 * JSON array.
 */
#include "workspace_artifacts/artifacts_commands.hpp"

#include "workspace_artifacts/workspace_artifacts.hpp"

namespace workspace_artifacts::bind {

commands::Outcome list_workspace_artifacts(const commands::Context&, const commands::Args& args) {
  // An absent or empty id list keeps every execution's files.
  auto listed = workspace_artifacts::list_workspace_artifacts(args.text(0), args.opt_text_list(1),
                                                              args.opt_bool(2).value_or(false));
  if (!listed) return commands::fail(std::move(listed.error()));
  // Made an array up front, so a chat without a session folder answers an empty list.
  commands::Answer out = commands::Answer::array();
  for (const auto& artifact : *listed) out.push_back(to_json(artifact));
  return out;
}

}  // namespace workspace_artifacts::bind
