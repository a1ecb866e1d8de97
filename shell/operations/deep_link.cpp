// The deep link the program was opened with (or last received).
#include "shell/internal/operation.hpp"
#include "shell/plugins.hpp"

namespace shell::detail {
namespace deep_link_ops {
namespace {

OpResult get_current(OpCall&) {
  const std::string url = plugins::current_deep_link();
  if (url.empty()) return value(nullptr);
  return value(Json::array({url}));
}

constexpr Operation OPERATIONS[] = {{"deep_link|get_current", get_current}};

}  // namespace
}  // namespace deep_link_ops

std::span<const Operation> deep_link_operations() {
  return deep_link_ops::OPERATIONS;
}

}  // namespace shell::detail
