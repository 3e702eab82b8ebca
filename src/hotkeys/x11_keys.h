#pragma once
// What a raw X11 key event means to the key watcher: a modifier bit (with its side) or a key name,
// from the key's first listed keysym. A fixed table, so no request is sent per event.

#include <cstdint>
#include <optional>
#include <string>

namespace tolvi::hotkeys_linux {

struct RawKey {
  // The Chord bit of a modifier key (Ctrl, Alt, Shift or Super); 0 for an ordinary key.
  std::uint8_t modifier = 0;
  // Right Ctrl, or the right Alt key (Alt_R, or ISO_Level3_Shift as AltGr layouts give it).
  bool right_hand = false;
  // An ordinary key's name: "A", "Space", "F5", or "Key" and the keysym in hex ("KeyFFE5").
  std::string name;
  // An ordinary key's canonical chord name ("Minus" for the minus key), none when chords have no
  // name for it; what the key recorder is given.
  std::optional<std::string> chord_name;
};

// None for NoSymbol.
std::optional<RawKey> raw_key_from_keysym(std::uint32_t keysym);

}  // namespace tolvi::hotkeys_linux
