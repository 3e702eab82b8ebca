#include "hotkeys/chord.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "hotkeys/text.h"
#include "util/unicode.h"

namespace tolvi::hotkeys {
namespace {

struct ModifierName {
  std::string_view name;
  std::uint8_t bits;
};

constexpr std::array kModifierNames = {
    ModifierName{"ctl", kCtrl},
    ModifierName{"⌃", kCtrl},
    ModifierName{"ctrl", kCtrl},
    ModifierName{"lctrl", kCtrl},
    ModifierName{"control", kCtrl},
    ModifierName{"leftctrl", kCtrl},
    ModifierName{"controlleft", kCtrl},
    ModifierName{"alt", kAlt},
    ModifierName{"opt", kAlt},
    ModifierName{"⌥", kAlt},
    ModifierName{"lalt", kAlt},
    ModifierName{"lmenu", kAlt},
    ModifierName{"option", kAlt},
    ModifierName{"leftalt", kAlt},
    ModifierName{"altleft", kAlt},
    ModifierName{"⇧", kShift},
    ModifierName{"shift", kShift},
    ModifierName{"lshift", kShift},
    ModifierName{"rshift", kShift},
    ModifierName{"leftshift", kShift},
    ModifierName{"shiftleft", kShift},
    ModifierName{"rightshift", kShift},
    ModifierName{"shiftright", kShift},
    ModifierName{"win", kSuper},
    ModifierName{"cmd", kSuper},
    ModifierName{"⌘", kSuper},
    ModifierName{"meta", kSuper},
    ModifierName{"lwin", kSuper},
    ModifierName{"rwin", kSuper},
    ModifierName{"super", kSuper},
    ModifierName{"windows", kSuper},
    ModifierName{"command", kSuper},
    ModifierName{"leftwin", kSuper},
    ModifierName{"rightwin", kSuper},
    ModifierName{"metaleft", kSuper},
    ModifierName{"metaright", kSuper},
    ModifierName{"leftsuper", kSuper},
    ModifierName{"rightsuper", kSuper},
    ModifierName{"fn", kFn},
    ModifierName{"globe", kFn},
    ModifierName{"function", kFn},
    ModifierName{"rctrl", kRightCtrl},
    ModifierName{"rightctrl", kRightCtrl},
    ModifierName{"controlright", kRightCtrl},
    ModifierName{"rightcontrol", kRightCtrl},
    ModifierName{"ralt", kRightAlt},
    ModifierName{"rmenu", kRightAlt},
    ModifierName{"roption", kRightAlt},
    ModifierName{"rightalt", kRightAlt},
    ModifierName{"altright", kRightAlt},
    ModifierName{"rightoption", kRightAlt},
};

struct KeyName {
  std::string_view token;
  std::string_view key;
};

constexpr std::array kKeyNames = {
    KeyName{"space", "Space"},
    KeyName{"spacebar", "Space"},
    KeyName{"enter", "Enter"},
    KeyName{"return", "Enter"},
    KeyName{"tab", "Tab"},
    KeyName{"esc", "Escape"},
    KeyName{"escape", "Escape"},
    KeyName{"del", "Delete"},
    KeyName{"delete", "Delete"},
    KeyName{"backspace", "Backspace"},
    KeyName{"insert", "Insert"},
    KeyName{"home", "Home"},
    KeyName{"end", "End"},
    KeyName{"pageup", "PageUp"},
    KeyName{"pagedown", "PageDown"},
    KeyName{"up", "Up"},
    KeyName{"arrowup", "Up"},
    KeyName{"down", "Down"},
    KeyName{"arrowdown", "Down"},
    KeyName{"left", "Left"},
    KeyName{"arrowleft", "Left"},
    KeyName{"right", "Right"},
    KeyName{"arrowright", "Right"},
    KeyName{"`", "Backquote"},
    KeyName{"backquote", "Backquote"},
    KeyName{"-", "Minus"},
    KeyName{"minus", "Minus"},
    KeyName{"=", "Equal"},
    KeyName{"equal", "Equal"},
    KeyName{"[", "BracketLeft"},
    KeyName{"bracketleft", "BracketLeft"},
    KeyName{"]", "BracketRight"},
    KeyName{"bracketright", "BracketRight"},
    KeyName{"\\", "Backslash"},
    KeyName{"backslash", "Backslash"},
    KeyName{";", "Semicolon"},
    KeyName{"semicolon", "Semicolon"},
    KeyName{"'", "Quote"},
    KeyName{"quote", "Quote"},
    KeyName{",", "Comma"},
    KeyName{"comma", "Comma"},
    KeyName{".", "Period"},
    KeyName{"period", "Period"},
    KeyName{"/", "Slash"},
    KeyName{"slash", "Slash"},
};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Reads an unsigned 8-bit decimal number as people write it ("5", "05", "+5").
std::optional<unsigned> parse_u8(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

constexpr std::array<std::pair<std::uint8_t, std::string_view>, 5> kCanonicalOrder = {{
    {kCtrl, "Ctrl"},
    {kAlt, "Alt"},
    {kShift, "Shift"},
    {kSuper, "Super"},
    {kFn, "Fn"},
}};

constexpr std::array<std::pair<std::uint8_t, std::string_view>, 5> kCapOrder = {{
    {kFn, "Fn"},
    {kCtrl, "Ctrl"},
    {kAlt, "Alt"},
    {kShift, "Shift"},
    {kSuper, "Super"},
}};

}  // namespace

int modifier_count(const Chord& chord) {
  int n = 0;
  for (std::uint8_t bit : {kCtrl, kAlt, kShift, kSuper, kFn}) {
    if (chord.mods & bit) ++n;
  }
  return n;
}

int key_count(const Chord& chord) {
  return modifier_count(chord) + (chord.key ? 1 : 0);
}

std::optional<std::uint8_t> modifier_from_token(std::string_view token) {
  std::string reduced = text::strip_space(token);
  for (const auto& entry : kModifierNames) {
    if (entry.name == reduced) return entry.bits;
  }
  return std::nullopt;
}

std::optional<std::string> named_key_from_token(std::string_view token) {
  std::string t = text::ascii_lower(util::trim_white_space(token));
  // The settings page's key codes: "KeyA", "Digit5".
  if (t.size() == 4 && t.starts_with("key")) {
    t = t.substr(3);
  } else if (t.size() == 6 && t.starts_with("digit")) {
    t = t.substr(5);
  }
  if (t.size() == 1 && is_ascii_alnum(t[0])) {
    char c = t[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return std::string(1, c);
  }
  if (t.size() > 1 && t[0] == 'f') {
    if (auto n = parse_u8(std::string_view(t).substr(1)); n && *n >= 1 && *n <= 24) {
      return fmt::format("F{}", *n);
    }
  }
  for (const auto& entry : kKeyNames) {
    if (entry.token == t) return std::string(entry.key);
  }
  return std::nullopt;
}

std::expected<Chord, std::string> parse_hotkey(std::string_view input) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = input.find('+', start);
    std::string_view piece = util::trim_white_space(
        input.substr(start, plus == std::string_view::npos ? input.npos : plus - start));
    if (!piece.empty()) pieces.push_back(piece);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (pieces.empty()) return std::unexpected(std::string("No keys were given."));

  Chord chord;
  for (std::string_view piece : pieces) {
    if (auto bits = modifier_from_token(text::ascii_lower(piece))) {
      chord.mods |= *bits;
      continue;
    }
    auto key = named_key_from_token(piece);
    if (!key) {
      return std::unexpected(fmt::format("\"{}\" is not a key combination this app knows.", input));
    }
    if (chord.key) {
      return std::unexpected(fmt::format(
          "\"{}\" has two keys that are not Ctrl, Alt, Shift or Super. Use one.", input));
    }
    chord.key = std::move(key);
  }
  bool right_hand_alone = !chord.key && (chord.mods == kRightCtrl || chord.mods == kRightAlt);
  if (!right_hand_alone) chord.mods &= static_cast<std::uint8_t>(~kRightMark);
  return chord;
}

std::string hotkey_label(const Chord& chord) {
  if (!chord.key && chord.mods == kRightCtrl) return "RightCtrl";
  if (!chord.key && chord.mods == kRightAlt) return "RightAlt";
  std::string out;
  for (const auto& [bit, name] : kCanonicalOrder) {
    if (!(chord.mods & bit)) continue;
    if (!out.empty()) out += '+';
    out += name;
  }
  if (chord.key) {
    if (!out.empty()) out += '+';
    out += *chord.key;
  }
  return out;
}

std::vector<std::string> key_label(const Chord& chord, Os) {
  if (!chord.key && chord.mods == kRightCtrl) return {"Right Ctrl"};
  if (!chord.key && chord.mods == kRightAlt) return {"Right Alt"};
  std::vector<std::string> caps;
  for (const auto& [bit, name] : kCapOrder) {
    if (chord.mods & bit) caps.emplace_back(name);
  }
  if (chord.key) caps.push_back(*chord.key);
  return caps;
}

std::string chord_parts(const Chord& chord, Os os) {
  std::string out;
  for (const auto& cap : key_label(chord, os)) {
    if (!out.empty()) out += '+';
    out += cap;
  }
  return out;
}

}  // namespace tolvi::hotkeys
