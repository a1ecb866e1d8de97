#include "update/install/old_tree.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/folder_tree.hpp"
#include "base/logging.hpp"
#include "update/install/own_layout.hpp"

namespace update {

namespace {

// Names shown for what an old tree kept; the rest are counted.
constexpr std::size_t KEPT_NAMES_SHOWN = 5;

// Removes from the folder `dir` (at `relative` inside an old tree) the program's own entries with
// everything in them, and the folders on their way once they are left empty. Anything else is
// kept and its path added to `kept`, as is an own entry that could not be removed whole.
void remove_own_entries_at(int dir, const std::string& relative, std::vector<std::string>& kept) {
  auto names = folder_tree::names_at(dir);
  if (!names) {
    kept.push_back(relative);
    return;
  }
  for (const auto& name : *names) {
    const std::string path = relative.empty() ? name : fmt::format("{}/{}", relative, name);
    auto entry = folder_tree::look_at(dir, name);
    if (!entry) continue;
    const Place place = place_of(path);
    if (place == Place::own) {
      if (!folder_tree::remove_at(dir, name)) kept.push_back(path);
    } else if (place == Place::on_way && S_ISDIR(entry->mode) && !entry->mount_root) {
      auto sub = folder_tree::open_at(dir, name);
      if (!sub) {
        kept.push_back(path);
        continue;
      }
      remove_own_entries_at(sub->get(), path, kept);
      // Left holding something kept: it stays, named by what it holds.
      (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      kept.push_back(path);
    }
  }
}

}  // namespace

std::optional<std::string> empty_old_tree_at(int parent, const std::string& name, const std::string& old,
                                             std::string_view shown) {
  auto old_tree = folder_tree::open_at(parent, old);
  if (!old_tree) return std::nullopt;
  std::vector<std::string> kept;
  remove_own_entries_at(old_tree->get(), "", kept);
  old_tree->reset();
  if (::unlinkat(parent, old.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return std::nullopt;
  std::string kept_name = fmt::format("{}.kept-{}", name, old.substr(old.size() - 6));
  if (::renameat2(parent, old.c_str(), parent, kept_name.c_str(), RENAME_NOREPLACE) != 0) kept_name = old;
  std::string listed;
  for (std::size_t i = 0; i < kept.size() && i < KEPT_NAMES_SHOWN; ++i)
    listed += fmt::format("{}{}", i == 0 ? "" : ", ", logging::escaped(kept[i]));
  if (kept.size() > KEPT_NAMES_SHOWN) listed += fmt::format(" and {} more", kept.size() - KEPT_NAMES_SHOWN);
  const std::string_view shown_parent = shown.substr(0, shown.rfind('/') + 1);
  return fmt::format("{} held what is not the program's; kept in {}{}: {}", shown, shown_parent,
                     logging::escaped(kept_name), listed);
}

std::optional<std::string> join_notes(std::optional<std::string> first, std::optional<std::string> second) {
  if (!first) return second;
  if (!second) return first;
  return fmt::format("{}\n{}", *first, *second);
}

}  // namespace update
