// The key names pages may use and the X11 keysyms they stand for.
#include "shell/key_state.hpp"

#define XK_MISCELLANY
#define XK_LATIN1
#define XK_XKB_KEYS
#include <X11/keysymdef.h>

#include <array>

namespace shell::keys {
namespace {

// One row of the table: a name as pages write it and the keysyms that count as that key. Two names
// may share a keysym, as LAlt and LOption do, so the table can't be turned round to give one name
// per keysym.
struct KeyName {
  std::string_view name;
  // The first slot must be filled in every row, because keysyms_of takes it without a check. A row
  // that gives one keysym has its second slot set to zero by the language. Letters list both
  // cases, and RAlt also lists the keysym that layouts with AltGr put on that key.
  std::array<std::uint32_t, 2> keysyms;  // 0 marks an unused slot
};

// clang-format off
constexpr std::array<KeyName, 111> KEYS = {{
    {"Key0", {XK_0}},
    {"Key1", {XK_1}},
    {"Key2", {XK_2}},
    {"Key3", {XK_3}},
    {"Key4", {XK_4}},
    {"Key5", {XK_5}},
    {"Key6", {XK_6}},
    {"Key7", {XK_7}},
    {"Key8", {XK_8}},
    {"Key9", {XK_9}},
    {"A", {XK_a, XK_A}},
    {"B", {XK_b, XK_B}},
    {"C", {XK_c, XK_C}},
    {"D", {XK_d, XK_D}},
    {"E", {XK_e, XK_E}},
    {"F", {XK_f, XK_F}},
    {"G", {XK_g, XK_G}},
    {"H", {XK_h, XK_H}},
    {"I", {XK_i, XK_I}},
    {"J", {XK_j, XK_J}},
    {"K", {XK_k, XK_K}},
    {"L", {XK_l, XK_L}},
    {"M", {XK_m, XK_M}},
    {"N", {XK_n, XK_N}},
    {"O", {XK_o, XK_O}},
    {"P", {XK_p, XK_P}},
    {"Q", {XK_q, XK_Q}},
    {"R", {XK_r, XK_R}},
    {"S", {XK_s, XK_S}},
    {"T", {XK_t, XK_T}},
    {"U", {XK_u, XK_U}},
    {"V", {XK_v, XK_V}},
    {"W", {XK_w, XK_W}},
    {"X", {XK_x, XK_X}},
    {"Y", {XK_y, XK_Y}},
    {"Z", {XK_z, XK_Z}},
    {"F1", {XK_F1}},
    {"F2", {XK_F2}},
    {"F3", {XK_F3}},
    {"F4", {XK_F4}},
    {"F5", {XK_F5}},
    {"F6", {XK_F6}},
    {"F7", {XK_F7}},
    {"F8", {XK_F8}},
    {"F9", {XK_F9}},
    {"F10", {XK_F10}},
    {"F11", {XK_F11}},
    {"F12", {XK_F12}},
    {"F13", {XK_F13}},
    {"F14", {XK_F14}},
    {"F15", {XK_F15}},
    {"F16", {XK_F16}},
    {"F17", {XK_F17}},
    {"F18", {XK_F18}},
    {"F19", {XK_F19}},
    {"F20", {XK_F20}},
    {"Escape", {XK_Escape}},
    {"Space", {XK_space}},
    {"LControl", {XK_Control_L}},
    {"RControl", {XK_Control_R}},
    {"LShift", {XK_Shift_L}},
    {"RShift", {XK_Shift_R}},
    {"LAlt", {XK_Alt_L}},
    {"RAlt", {XK_Alt_R, XK_ISO_Level3_Shift}},
    {"Command", {XK_Super_L}},
    {"LOption", {XK_Alt_L}},
    {"ROption", {XK_Alt_R, XK_ISO_Level3_Shift}},
    {"LMeta", {XK_Super_L}},
    {"RMeta", {XK_Super_R}},
    {"Enter", {XK_Return}},
    {"Up", {XK_Up}},
    {"Down", {XK_Down}},
    {"Left", {XK_Left}},
    {"Right", {XK_Right}},
    {"Backspace", {XK_BackSpace}},
    {"CapsLock", {XK_Caps_Lock}},
    {"Tab", {XK_Tab}},
    {"Home", {XK_Home}},
    {"End", {XK_End}},
    {"PageUp", {XK_Page_Up}},
    {"PageDown", {XK_Page_Down}},
    {"Insert", {XK_Insert}},
    {"Delete", {XK_Delete}},
    {"Numpad0", {XK_KP_0}},
    {"Numpad1", {XK_KP_1}},
    {"Numpad2", {XK_KP_2}},
    {"Numpad3", {XK_KP_3}},
    {"Numpad4", {XK_KP_4}},
    {"Numpad5", {XK_KP_5}},
    {"Numpad6", {XK_KP_6}},
    {"Numpad7", {XK_KP_7}},
    {"Numpad8", {XK_KP_8}},
    {"Numpad9", {XK_KP_9}},
    {"NumpadSubtract", {XK_KP_Subtract}},
    {"NumpadAdd", {XK_KP_Add}},
    {"NumpadDivide", {XK_KP_Divide}},
    {"NumpadMultiply", {XK_KP_Multiply}},
    {"NumpadEquals", {XK_KP_Equal}},
    {"NumpadEnter", {XK_KP_Enter}},
    {"NumpadDecimal", {XK_KP_Decimal}},
    {"Grave", {XK_grave}},
    {"Minus", {XK_minus}},
    {"Equal", {XK_equal}},
    {"LeftBracket", {XK_bracketleft}},
    {"RightBracket", {XK_bracketright}},
    {"BackSlash", {XK_backslash}},
    {"Semicolon", {XK_semicolon}},
    {"Apostrophe", {XK_apostrophe}},
    {"Comma", {XK_comma}},
    {"Dot", {XK_period}},
    {"Slash", {XK_slash}},
}};
// clang-format on

const KeyName* find_key(std::string_view name) {
  // Names are compared exactly, with case: "Escape" is found, "escape" is not. The pointer
  // returned leads into the constant table, so it stays valid for the whole run.
  for (const KeyName& k : KEYS) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace

bool is_key_name(std::string_view name) {
  return find_key(name) != nullptr;
}

// The span views the constant table and owns nothing, so callers may keep it. An unknown name
// gives an empty span, with which KeyboardState::over finds no keycodes, and the key then never
// reads as down.
std::span<const std::uint32_t> keysyms_of(std::string_view name) {
  const KeyName* k = find_key(name);
  if (k == nullptr) return {};
  // Keeps the zero of an unused slot out of the result: "A" gives two keysyms, "F1" one. Keyboard
  // mappings use zero for empty positions, so passing it on would match keycodes that have nothing
  // to do with the key.
  const std::size_t used = k->keysyms[1] == 0 ? 1 : 2;
  return {k->keysyms.data(), used};
}

}  // namespace shell::keys
