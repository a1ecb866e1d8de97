// Reading the items a page describes for its menus (the `items` of its menu calls): every item
// checked, with a reason that names the item.
#include <set>
#include <string>

#include <fmt/format.h>

#include "shell/menu.hpp"
#include "shell/page_limits.hpp"

namespace shell {

namespace menu {

// Turns a page's JSON list into menu items in page order and stops at the first entry that breaks
// a rule, so a caller gets either the whole list or one message, not a partial menu. An entry's
// shape is checked first, then the fields its `kind` needs. The set of seen ids lives for one
// call, so ids must be unique only within one list. An empty array gives an empty list.
std::expected<std::vector<Item>, std::string> parse_page_menu(const Json* found) {
  if (found == nullptr || !found->is_array())
    return std::unexpected(std::string("invalid menu: `items` must be an array"));
  if (found->size() > PAGE_MENU_MAX_ITEMS)
    return std::unexpected(fmt::format("invalid menu: a menu holds at most {} items, got {}",
                                       PAGE_MENU_MAX_ITEMS, found->size()));
  std::vector<Item> items;
  std::set<std::string> ids;
  std::size_t index = 0;
  for (const auto& entry : *found) {
    if (!entry.is_object())
      return std::unexpected(fmt::format("invalid menu: item {} is not an object", index));
    const auto kind = entry.find("kind");
    if (kind == entry.end() || !kind->is_string())
      return std::unexpected(fmt::format("invalid menu: item {} has no `kind`", index));
    if (*kind == "separator") {
      items.push_back(Item::separator());
    } else if (*kind == "item") {
      const auto id = entry.find("id");
      const auto text = entry.find("text");
      const auto enabled = entry.find("enabled");
      // The order matters: get_ref throws on a value that is not a string, so the type is tested
      // before the text is read.
      if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
        return std::unexpected(fmt::format("invalid menu: item {} needs a non-empty text `id`", index));
      if (id->get_ref<const std::string&>().size() > MAX_ID_BYTES)
        return std::unexpected(
            fmt::format("invalid menu: the `id` of item {} is longer than {} bytes", index, MAX_ID_BYTES));
      if (text == entry.end() || !text->is_string())
        return std::unexpected(fmt::format("invalid menu: item {} needs a text `text`", index));
      if (text->get_ref<const std::string&>().size() > MAX_TITLE_BYTES)
        return std::unexpected(fmt::format("invalid menu: the `text` of item {} is longer than {} bytes",
                                           index, MAX_TITLE_BYTES));
      // An explicit null counts as present and is refused; only a missing key takes the default,
      // which is enabled.
      if (enabled != entry.end() && !enabled->is_boolean())
        return std::unexpected(fmt::format("invalid menu: `enabled` of item {} must be a boolean", index));
      const std::string& id_text = id->get_ref<const std::string&>();
      if (!ids.insert(id_text).second)
        return std::unexpected(fmt::format("invalid menu: duplicate item id \"{}\"", shown(id_text)));
      items.push_back(Item::custom(id_text, text->get<std::string>(), {},
                                   enabled == entry.end() || enabled->get<bool>()));
    } else {
      // Named as far as a refusal shows page input.
      return std::unexpected(fmt::format("invalid menu: unknown kind \"{}\" of item {}",
                                         shown(kind->get_ref<const std::string&>()), index));
    }
    // Separators count too, so messages give the zero-based place in the page's array: a bad entry
    // after one item and one separator is item 2.
    ++index;
  }
  return items;
}

}  // namespace menu

}  // namespace shell
