// Global shortcuts: a page registers an accelerator ("CommandOrControl+Shift+K"); while it is
// registered, pressing it anywhere on the desktop sends the event "global-shortcut" to that
// window's page, {"shortcut": the text as registered, "state": "Pressed" or "Released"}.
//
// Nothing is grabbed: each shortcut has a key poller (shell/key_state.hpp) that reads the
// global keyboard state, so other programs keep their keys. A shortcut counts as down when its
// key and exactly its modifiers are held (either side of a modifier). The registrations belong
// to the window and end with it. Starting a poller connects to the X display, which is bounded
// but may take a moment, so it happens off the main thread and the call answers when it is done.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "resources.hpp"
#include "shell/key_state.hpp"
#include "common/try.hpp"

namespace shell::detail {
namespace global_shortcut_ops {
namespace {

constexpr std::string_view EVENT = "global-shortcut";
// Each shortcut holds an X connection and a thread.
constexpr std::size_t MAX_SHORTCUTS_PER_WINDOW = 16;

enum Modifier : unsigned { CONTROL = 1, SHIFT = 2, ALT = 4, META = 8 };

struct ModifierKeys {
  Modifier bit;
  std::string_view left, right;
};
constexpr std::array<ModifierKeys, 4> MODIFIER_KEYS = {{{CONTROL, "LControl", "RControl"},
                                                        {SHIFT, "LShift", "RShift"},
                                                        {ALT, "LAlt", "RAlt"},
                                                        {META, "LMeta", "RMeta"}}};

struct Accelerator {
  unsigned modifiers = 0;
  std::string key;  // a key name of shell/key_state.hpp

  // One spelling per combination, so "Ctrl+K" and "Control+k" are the same shortcut.
  std::string canonical() const {
    std::string out;
    for (const auto& m : MODIFIER_KEYS)
      if (modifiers & m.bit) out += fmt::format("{}+", m.left.substr(1));
    return out + key;
  }
};

std::optional<Modifier> modifier_of(std::string_view part) {
  static const std::map<std::string, Modifier, std::less<>> NAMES = {{"commandorcontrol", CONTROL},
                                                                     {"cmdorctrl", CONTROL},
                                                                     {"commandorctrl", CONTROL},
                                                                     {"cmdorcontrol", CONTROL},
                                                                     {"control", CONTROL},
                                                                     {"ctrl", CONTROL},
                                                                     {"shift", SHIFT},
                                                                     {"alt", ALT},
                                                                     {"option", ALT},
                                                                     {"command", META},
                                                                     {"cmd", META},
                                                                     {"super", META},
                                                                     {"meta", META}};
  const auto it = NAMES.find(part);
  if (it == NAMES.end()) return std::nullopt;
  return it->second;
}

// The key name of an accelerator's key part, in any case, or nullopt.
std::optional<std::string> key_of(std::string_view lower) {
  if (lower.size() == 1 && g_ascii_isalpha(lower[0])) return std::string(1, g_ascii_toupper(lower[0]));
  if (lower.size() == 1 && g_ascii_isdigit(lower[0])) return fmt::format("Key{}", lower[0]);
  static const std::map<std::string, std::string, std::less<>> NAMES = [] {
    std::map<std::string, std::string, std::less<>> out = {{"return", "Enter"},
                                                           {"esc", "Escape"},
                                                           {"arrowup", "Up"},
                                                           {"arrowdown", "Down"},
                                                           {"arrowleft", "Left"},
                                                           {"arrowright", "Right"},
                                                           {"-", "Minus"},
                                                           {"=", "Equal"},
                                                           {"[", "LeftBracket"},
                                                           {"]", "RightBracket"},
                                                           {"\\", "BackSlash"},
                                                           {";", "Semicolon"},
                                                           {"'", "Apostrophe"},
                                                           {",", "Comma"},
                                                           {".", "Dot"},
                                                           {"/", "Slash"},
                                                           {"`", "Grave"},
                                                           {"numadd", "NumpadAdd"},
                                                           {"numsub", "NumpadSubtract"},
                                                           {"nummult", "NumpadMultiply"},
                                                           {"numdiv", "NumpadDivide"},
                                                           {"numdec", "NumpadDecimal"}};
    // Every key name that is not a modifier, as itself.
    std::vector<std::string> plain = {"Escape",       "Space",        "Enter",          "Up",
                                      "Down",         "Left",         "Right",          "Backspace",
                                      "CapsLock",     "Tab",          "Home",           "End",
                                      "PageUp",       "PageDown",     "Insert",         "Delete",
                                      "Grave",        "Minus",        "Equal",          "LeftBracket",
                                      "RightBracket", "BackSlash",    "Semicolon",      "Apostrophe",
                                      "Comma",        "Dot",          "Slash",          "NumpadSubtract",
                                      "NumpadAdd",    "NumpadDivide", "NumpadMultiply", "NumpadEquals",
                                      "NumpadEnter",  "NumpadDecimal"};
    for (int i = 1; i <= 20; ++i) plain.push_back(fmt::format("F{}", i));
    for (int i = 0; i <= 9; ++i) {
      plain.push_back(fmt::format("Numpad{}", i));
      out.emplace(fmt::format("num{}", i), fmt::format("Numpad{}", i));
    }
    for (const std::string& name : plain) {
      std::string lower = name;
      for (char& c : lower) c = g_ascii_tolower(c);
      out.emplace(lower, name);
    }
    return out;
  }();
  const auto it = NAMES.find(lower);
  if (it == NAMES.end() || !keys::is_key_name(it->second)) return std::nullopt;
  return it->second;
}

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid shortcut {}: {}", shown(text), why));
  };
  if (text.empty() || text.size() > 100) return invalid("give one key, optionally after modifiers");
  Accelerator acc;
  bool have_key = false;
  std::string_view rest = text;
  while (true) {
    const auto plus = rest.find('+', 1);  // a leading "+" would be the key itself
    std::string_view part = rest.substr(0, plus);
    if (part.empty()) return invalid("empty part");
    std::string lower(part);
    for (char& c : lower) c = g_ascii_tolower(c);
    if (const auto m = modifier_of(lower)) {
      acc.modifiers |= *m;
    } else if (auto key = key_of(lower)) {
      if (have_key) return invalid("more than one key");
      acc.key = std::move(*key);
      have_key = true;
    } else {
      return invalid(fmt::format("unknown key {}", shown(part)));
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (!have_key) return invalid("no key besides the modifiers");
  return acc;
}

struct Registration {
  std::string text;                       // as the page registered it
  std::uint64_t serial;                   // tells this registration from a later one of the same keys
  std::optional<keys::KeyPoller> poller;  // nullopt while starting
};

std::uint64_t next_serial() {
  static std::uint64_t serial = 0;  // main thread only
  return ++serial;
}

// The shortcuts of one window (a page resource: it goes with the window).
struct WindowShortcuts {
  std::map<std::string, Registration> by_canonical;
};

WindowShortcuts* shortcuts_of(Core& core, const std::string& label) {
  for (auto& [rid, resource] : core.resources)
    if (resource.owner == label && resource.type == resource_type<WindowShortcuts>())
      return static_cast<WindowShortcuts*>(resource.object.get());
  return nullptr;
}

std::expected<WindowShortcuts*, std::string> shortcuts_made(Core& core, const std::string& label) {
  if (WindowShortcuts* found = shortcuts_of(core, label)) return found;
  auto made = std::make_shared<WindowShortcuts>();
  TRY(add_resource(core, label, made));
  return made.get();
}

std::expected<Accelerator, std::string> shortcut_arg(const OpArgs& args) {
  const std::string text = TRY(args.text("shortcut", MAX_ID_BYTES));
  return parse_accelerator(text);
}

// Pressed when the key and exactly the accelerator's modifiers go down, Released when that
// ends.
keys::KeyPoller::Tick edge_rule(Accelerator acc, std::weak_ptr<Core> weak, std::string label,
                                std::string text) {
  return [acc = std::move(acc), weak = std::move(weak), label = std::move(label), text = std::move(text),
          was_down = false](const keys::KeyboardState& kb, const std::bitset<256>& keys) mutable {
    bool down = kb.down(keys, acc.key);
    for (const auto& m : MODIFIER_KEYS) {
      const bool held = kb.down(keys, m.left) || kb.down(keys, m.right);
      down = down && held == ((acc.modifiers & m.bit) != 0);
    }
    if (down == was_down) return;
    was_down = down;
    if (auto core = weak.lock()) {
      AppHandle(core).emit_to(label, std::string(EVENT),
                              Json{{"shortcut", text}, {"state", down ? "Pressed" : "Released"}});
    }
  };
}

bool is_function_key(std::string_view key) {
  if (key.size() < 2 || key[0] != 'F') return false;
  return std::all_of(key.begin() + 1, key.end(), [](char c) { return g_ascii_isdigit(c); });
}

// Nothing is grabbed, so a page would hear every press of a plain key (or a shifted one) in
// every program, that is, what the user types: a page's shortcut needs a modifier that typing
// does not use, unless its key is a function key.
std::expected<void, std::string> typing_safe(const Accelerator& acc, std::string_view text) {
  if ((acc.modifiers & ~unsigned{SHIFT}) != 0 || is_function_key(acc.key)) return {};
  return std::unexpected(fmt::format(
      "invalid shortcut {}: needs Control, Alt or Super (Shift alone is not enough), or a key F1 to F20",
      shown(text)));
}

OpResult register_shortcut(OpCall& call) {
  const Accelerator acc = TRY(shortcut_arg(call.args));
  const std::string text = *call.args.text("shortcut", MAX_ID_BYTES);
  TRY(typing_safe(acc, text));
  const std::string& label = call.window.config.label;
  WindowShortcuts* mine = TRY(shortcuts_made(call.core, label));
  const std::string canonical = acc.canonical();
  if (mine->by_canonical.contains(canonical))
    return std::unexpected(fmt::format("shortcut {} is already registered", shown(text)));
  if (mine->by_canonical.size() >= MAX_SHORTCUTS_PER_WINDOW)
    return std::unexpected(fmt::format("too many shortcuts (at most {})", MAX_SHORTCUTS_PER_WINDOW));
  const std::uint64_t serial = next_serial();
  mine->by_canonical.emplace(canonical, Registration{text, serial, std::nullopt});

  std::vector<std::string> watched{acc.key};
  for (const auto& m : MODIFIER_KEYS)
    watched.insert(watched.end(), {std::string(m.left), std::string(m.right)});
  std::weak_ptr<Core> weak = call.core.self;
  auto tick = edge_rule(acc, weak, label, text);
  try {
    std::thread([weak, label, canonical, serial, text, watched = std::move(watched), tick = std::move(tick),
                 responder = call.responder]() mutable {
      auto poller = std::make_shared<std::expected<keys::KeyPoller, std::string>>(
          keys::KeyPoller::start("global shortcut", std::move(watched), std::move(tick)));
      post_main([weak, label, canonical, serial, text, poller, responder] {
        auto core = weak.lock();
        WindowShortcuts* mine = core ? shortcuts_of(*core, label) : nullptr;
        Registration* entry = nullptr;
        if (mine != nullptr) {
          const auto it = mine->by_canonical.find(canonical);
          if (it != mine->by_canonical.end() && it->second.serial == serial) entry = &it->second;
        }
        if (!*poller) {
          if (entry != nullptr) mine->by_canonical.erase(canonical);
          responder.reject(
              Json(fmt::format("failed to register shortcut {}: {}", shown(text), poller->error())));
        } else if (entry == nullptr) {
          // Unregistered (or its window closed) while starting: the poller ends with this task.
          responder.reject(Json(fmt::format("shortcut {} was unregistered", shown(text))));
        } else {
          entry->poller = std::move(**poller);
          responder.resolve(Json(nullptr));
        }
      });
    }).detach();
  } catch (const std::system_error& e) {
    mine->by_canonical.erase(canonical);
    return std::unexpected(fmt::format("failed to register shortcut {}: {}", shown(text), e.what()));
  }
  return std::optional<Json>();
}

OpResult unregister_shortcut(OpCall& call) {
  const Accelerator acc = TRY(shortcut_arg(call.args));
  if (WindowShortcuts* mine = shortcuts_of(call.core, call.window.config.label))
    mine->by_canonical.erase(acc.canonical());
  return done();
}

OpResult is_registered(OpCall& call) {
  const Accelerator acc = TRY(shortcut_arg(call.args));
  const WindowShortcuts* mine = shortcuts_of(call.core, call.window.config.label);
  return value(Json(mine != nullptr && mine->by_canonical.contains(acc.canonical())));
}

constexpr Operation OPERATIONS[] = {{"global_shortcut|register", register_shortcut},
                                    {"global_shortcut|unregister", unregister_shortcut},
                                    {"global_shortcut|is_registered", is_registered}};

}  // namespace
}  // namespace global_shortcut_ops

std::span<const Operation> global_shortcut_operations() {
  return global_shortcut_ops::OPERATIONS;
}

}  // namespace shell::detail
