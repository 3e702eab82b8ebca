#pragma once
// Key chords: the value every part of the hotkeys module passes around, its parser (with the
// aliases people, the settings page's key codes and the macOS key symbols use), its canonical
// text (stored and compared) and its display forms.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvi::hotkeys {

// Modifier bits of a chord's mask.
inline constexpr std::uint8_t kCtrl = 0x01;
inline constexpr std::uint8_t kAlt = 0x02;
inline constexpr std::uint8_t kShift = 0x04;
inline constexpr std::uint8_t kSuper = 0x08;
inline constexpr std::uint8_t kFn = 0x10;
// The right-hand mark; kept only in Right Ctrl alone (0x21) and Right Alt alone (0x22).
inline constexpr std::uint8_t kRightMark = 0x20;
inline constexpr std::uint8_t kRightCtrl = kRightMark | kCtrl;
inline constexpr std::uint8_t kRightAlt = kRightMark | kAlt;

// The operating system whose caps and rules are used. Only Linux is built here.
enum class Os { Linux };

struct Chord {
  // The one non-modifier key by its canonical name ("A", "F5", "Space"); none for modifiers only.
  std::optional<std::string> key;
  std::uint8_t mods = 0;

  bool operator==(const Chord&) const = default;
};

// Set bits among Ctrl, Alt, Shift, Super and Fn (the right-hand mark is not counted).
int modifier_count(const Chord& chord);
// The modifier count, plus one when the chord has a key.
int key_count(const Chord& chord);

// Parses text such as "Ctrl+Alt+Space"; the error is a sentence for the user.
std::expected<Chord, std::string> parse_hotkey(std::string_view text);

// The modifier bits one token names ("ctrl", "⌥", "rightalt" ...), compared after deleting every
// white-space character; the caller lower-cases ASCII letters first.
std::optional<std::uint8_t> modifier_from_token(std::string_view token);

// The canonical key name one token names ("KeyA" -> "A", "f05" -> "F5", "[" -> "BracketLeft").
std::optional<std::string> named_key_from_token(std::string_view token);

// Canonical text: "Ctrl+Alt+Space", "RightCtrl"; what is stored and compared.
std::string hotkey_label(const Chord& chord);

// The key caps of the chord in display order (Fn first), one text per cap.
std::vector<std::string> key_label(const Chord& chord, Os os = Os::Linux);

// The caps joined with "+", as notices and messages show a chord.
std::string chord_parts(const Chord& chord, Os os = Os::Linux);

}  // namespace tolvi::hotkeys
