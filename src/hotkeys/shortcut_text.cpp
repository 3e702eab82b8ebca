#include "hotkeys/shortcut_text.h"

#include <array>
#include <utility>

#include "hotkeys/text.h"
#include "util/unicode.h"

namespace tolvi::hotkeys {
namespace {

namespace plugins = shell::plugins;

// Canonical key names whose keysym is named otherwise; letters, digits and F-keys map directly.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kKeysyms = {{
    {"Space", "space"},
    {"Enter", "Return"},
    {"Tab", "Tab"},
    {"Escape", "Escape"},
    {"Delete", "Delete"},
    {"Backspace", "BackSpace"},
    {"Insert", "Insert"},
    {"Home", "Home"},
    {"End", "End"},
    {"PageUp", "Prior"},
    {"PageDown", "Next"},
    {"Up", "Up"},
    {"Down", "Down"},
    {"Left", "Left"},
    {"Right", "Right"},
    {"Backquote", "grave"},
    {"Minus", "minus"},
    {"Equal", "equal"},
    {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"},
    {"Backslash", "backslash"},
    {"Semicolon", "semicolon"},
    {"Quote", "apostrophe"},
    {"Comma", "comma"},
    {"Period", "period"},
    {"Slash", "slash"},
}};

std::optional<std::string> keysym_name(const std::string& key) {
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // the unshifted letter
    return std::string(1, c);
  }
  if (key.size() > 1 && key[0] == 'F' && key[1] >= '0' && key[1] <= '9') return key;
  for (const auto& [name, sym] : kKeysyms)
    if (name == key) return std::string(sym);
  return std::nullopt;
}

std::optional<std::uint32_t> x_modifier(std::string_view token) {
  const std::string t = text::ascii_lower(token);
  if (t == "ctrl" || t == "control") return plugins::kControlMask;
  if (t == "alt") return plugins::kAltMask;
  if (t == "shift") return plugins::kShiftMask;
  if (t == "super") return plugins::kSuperMask;
  return std::nullopt;
}

}  // namespace

std::string shortcut_text(const Chord& chord) {
  // The label of the chord without Fn and the right-hand mark.
  return hotkey_label(
      Chord{chord.key, static_cast<std::uint8_t>(chord.mods & (kCtrl | kAlt | kShift | kSuper))});
}

std::optional<plugins::Accelerator> parse_shortcut(std::string_view text) {
  plugins::Accelerator accelerator;
  bool have_key = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    const std::string_view token = util::trim_white_space(text.substr(start, plus - start));
    start = plus + 1;
    if (have_key) return std::nullopt;  // the key comes last
    if (auto bit = x_modifier(token)) {
      accelerator.modifiers |= *bit;
      continue;
    }
    auto key = named_key_from_token(token);
    if (!key) return std::nullopt;
    auto sym = keysym_name(*key);
    if (!sym) return std::nullopt;
    accelerator.key = std::move(*sym);
    have_key = true;
  }
  if (!have_key) return std::nullopt;
  return accelerator;
}

}  // namespace tolvi::hotkeys
