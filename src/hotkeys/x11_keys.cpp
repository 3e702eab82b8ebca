#include "hotkeys/x11_keys.h"

#include <fmt/format.h>

#include "hotkeys/chord.h"

namespace tolvi::hotkeys_linux {
namespace {

struct Named {
  std::uint32_t keysym;
  const char* name;
};

constexpr Named kNamedKeys[] = {
    {0xff08, "Backspace"}, {0xff09, "Tab"},      {0xff0d, "Enter"},    {0xff1b, "Escape"},
    {0xffff, "Delete"},    {0xff50, "Home"},     {0xff51, "Left"},     {0xff52, "Up"},
    {0xff53, "Right"},     {0xff54, "Down"},     {0xff55, "PageUp"},   {0xff56, "PageDown"},
    {0xff57, "End"},       {0xff63, "Insert"},
};

std::uint8_t modifier_bit(std::uint32_t keysym, bool& right_hand) {
  right_hand = false;
  switch (keysym) {
    case 0xffe1:  // Shift_L
    case 0xffe2:  // Shift_R
      return hotkeys::kShift;
    case 0xffe4:  // Control_R
      right_hand = true;
      return hotkeys::kCtrl;
    case 0xffe3:  // Control_L
      return hotkeys::kCtrl;
    case 0xffea:  // Alt_R
    case 0xfe03:  // ISO_Level3_Shift: the right Alt key on AltGr layouts
      right_hand = true;
      return hotkeys::kAlt;
    case 0xffe9:  // Alt_L
      return hotkeys::kAlt;
    case 0xffe7:  // Meta_L
    case 0xffe8:  // Meta_R
    case 0xffeb:  // Super_L
    case 0xffec:  // Super_R
      return hotkeys::kSuper;
    default:
      return 0;
  }
}

std::string key_name(std::uint32_t keysym) {
  if (keysym >= 'a' && keysym <= 'z') return std::string(1, static_cast<char>(keysym - 'a' + 'A'));
  if ((keysym >= 'A' && keysym <= 'Z') || (keysym >= '0' && keysym <= '9')) {
    return std::string(1, static_cast<char>(keysym));
  }
  if (keysym == 0x20) return "Space";
  for (const auto& named : kNamedKeys) {
    if (named.keysym == keysym) return named.name;
  }
  if (keysym >= 0xffbe && keysym <= 0xffd5) return fmt::format("F{}", keysym - 0xffbe + 1);
  return fmt::format("Key{:X}", keysym);
}

}  // namespace

std::optional<RawKey> raw_key_from_keysym(std::uint32_t keysym) {
  if (keysym == 0) return std::nullopt;
  RawKey key;
  key.modifier = modifier_bit(keysym, key.right_hand);
  if (key.modifier != 0) return key;
  key.name = key_name(keysym);
  // Punctuation is named by its character in the chord tables ("-" is "Minus").
  if (keysym > 0x20 && keysym < 0x7f) {
    key.chord_name = hotkeys::named_key_from_token(std::string(1, static_cast<char>(keysym)));
  } else {
    key.chord_name = hotkeys::named_key_from_token(key.name);
  }
  return key;
}

}  // namespace tolvi::hotkeys_linux
