// Closing a resource a page holds.
#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "common/try.hpp"

namespace shell::detail {
namespace resources_ops {
namespace {

// Lets a page drop one of its own resources by id, with the same "not found" answer for an unknown
// id and for one that another window owns, so the page cannot tell these cases apart.
OpResult close(OpCall& call) {
  const std::uint32_t rid = TRY(call.args.rid());
  const auto it = call.core.resources.find(rid);
  if (it == call.core.resources.end() || it->second.owner != call.window.config.label)
    return std::unexpected(fmt::format("resource {} not found", rid));
  call.core.resources.erase(it);
  return done();
}

constexpr Operation OPERATIONS[] = {{"resources|close", close}};

}  // namespace
}  // namespace resources_ops

std::span<const Operation> resource_operations() {
  return resources_ops::OPERATIONS;
}

}  // namespace shell::detail
