// Resources that pages hold by number: made by one operation (an image, an open file, a line
// reader), used by others, dropped by `resources|close` or when their window goes away. A
// window may use only the resources it made.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "common/try.hpp"

namespace shell::detail {

// Pages cannot pile up resources without bound.
inline constexpr std::size_t MAX_RESOURCES_PER_WINDOW = 1024;

template <class T>
const void* resource_type() {
  static const char tag = 0;
  return &tag;
}

template <class T>
std::expected<std::uint32_t, std::string> add_resource(Core& core, const std::string& owner,
                                                       std::shared_ptr<T> object) {
  std::size_t held = 0;
  for (const auto& [rid, resource] : core.resources) held += resource.owner == owner;
  if (held >= MAX_RESOURCES_PER_WINDOW)
    return std::unexpected(fmt::format("too many open resources (at most {})", MAX_RESOURCES_PER_WINDOW));
  while (core.next_resource == 0 || core.resources.contains(core.next_resource)) ++core.next_resource;
  const std::uint32_t rid = core.next_resource++;
  core.resources.emplace(rid, PageResource{owner, resource_type<T>(), std::move(object)});
  return rid;
}

template <class T>
std::expected<std::shared_ptr<T>, std::string> find_resource(Core& core, const std::string& owner,
                                                             std::uint32_t rid) {
  const auto it = core.resources.find(rid);
  if (it == core.resources.end() || it->second.owner != owner || it->second.type != resource_type<T>())
    return std::unexpected(fmt::format("resource {} not found", rid));
  return std::static_pointer_cast<T>(it->second.object);
}

// Makes a resource off the main thread (`make` runs by `run_heavy`, touching neither the core
// nor GTK) and answers with its number, the resource added on the main thread to the calling
// window's while that window is still there and the call still waits for its answer.
template <class T>
OpResult add_resource_aside(OpCall& call,
                            std::function<std::expected<std::shared_ptr<T>, std::string>()> make) {
  auto task = [weak = call.core.self, owner = call.window.config.label, view = call.window.view,
               responder = call.responder, make = std::move(make)](const std::function<bool()>& late) {
    std::expected<std::shared_ptr<T>, std::string> made;
    try {
      made = make();
    } catch (const std::exception& e) {
      made = std::unexpected(std::string(e.what()));
    }
    if (late()) return;
    if (!made) {
      responder.reject(Json(made.error()));
      return;
    }
    post_main([weak, owner, view, responder, object = std::move(*made)]() mutable {
      const auto core = weak.lock();
      const WindowEntry* window = core ? core->find(owner) : nullptr;
      if (window == nullptr || window->view != view) return;  // its page went with its window
      if (responder.answered()) return;                       // given up meanwhile
      auto rid = add_resource(*core, owner, std::move(object));
      if (rid) {
        responder.resolve(Json(*rid));
      } else {
        responder.reject(Json(rid.error()));
      }
    });
  };
  TRY(run_heavy(call, std::move(task)));
  return std::optional<Json>();
}

}  // namespace shell::detail
