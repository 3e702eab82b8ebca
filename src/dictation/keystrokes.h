#pragma once
// Key presses synthesised on the X server (XTEST), as if typed on the keyboard, for the window
// that has the focus. Characters the current layout has no key for are typed through spare
// keycodes (keycodes without any symbol) mapped to them, two per keycode, all before the first key
// of a text. A client looks a key's symbol up when it reads the key, which for a busy or stopped
// one can be many seconds after it was sent; so a borrowed keycode keeps its symbols, is used again
// for the same character, is mapped to another only when it has not been used for kKeysQuiet, and
// is given back after that long unused.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvi::dictation {

// How long a borrowed keycode stays as it is after its last key. The server's answer to a round
// trip says only that the keys were delivered, not that the client has read them: a keycode mapped
// anew before the client read its key turns that key into another character (and a keycode given
// back, into none). A client stopped longer than this can still lose characters.
inline constexpr std::chrono::seconds kKeysQuiet{30};

// Why a text was not typed; `keys_short` when it needs more characters off the layout than the
// spare keycodes free now can hold (nothing was sent then).
struct NotTyped {
  std::string text;
  bool keys_short = false;
};

class Keystrokes {
 public:
  // A connection of its own to the display named by DISPLAY, with XTEST. `reserved_keycode` is
  // never borrowed (the key watcher taps it; 0: none).
  static std::expected<Keystrokes, std::string> open(std::uint8_t reserved_keycode = 0);

  Keystrokes(Keystrokes&&) noexcept;
  Keystrokes& operator=(Keystrokes&&) noexcept;
  // Releases any key still held and closes the connection.
  ~Keystrokes();

  // Types `text` (UTF-8) character by character.
  std::expected<void, NotTyped> type_text(std::string_view text);

  // Single keys of a chord by X keysym (XK_Control_L, XK_v ...): a key that gives the symbol in
  // the group in use, else the key of a group that has it, with that group locked while it is
  // sent. Each is sent at once, without waiting for the server's answer: the server takes the
  // keys of one connection in order, and closing waits until it has them all.
  std::expected<void, std::string> press(unsigned long keysym);
  std::expected<void, std::string> release(unsigned long keysym);
  std::expected<void, std::string> click(unsigned long keysym);
  // The keycode those send for `keysym` (0: none).
  int keycode_of(unsigned long keysym);

 private:
  struct Connection;
  struct ChordKey;
  explicit Keystrokes(std::unique_ptr<Connection> c);
  std::optional<ChordKey> chord_key(unsigned long keysym);
  std::unique_ptr<Connection> c_;
};

// The X keysym that stands for a Unicode character (Return for a line feed, Tab for a tab).
unsigned long keysym_for(char32_t cp);

// The characters of UTF-8 text (malformed bytes become U+FFFD).
std::u32string code_points(std::string_view text);

}  // namespace tolvi::dictation
