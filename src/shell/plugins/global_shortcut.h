#pragma once
// Global shortcuts through X11 passive key grabs on the root window. One thread with its own
// X connection serves every grab; handlers run on that thread and must return quickly.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tolvi::shell::plugins {

// X modifier bits, as in the core protocol's key masks.
inline constexpr std::uint32_t kShiftMask = 1u << 0;
inline constexpr std::uint32_t kControlMask = 1u << 2;
inline constexpr std::uint32_t kAltMask = 1u << 3;    // Mod1
inline constexpr std::uint32_t kSuperMask = 1u << 6;  // Mod4

struct Accelerator {
  std::string key;              // an X keysym name: "space", "F9", "v", "Insert"
  std::uint32_t modifiers = 0;  // a combination of the masks above

  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

enum class ShortcutState { Pressed, Released };

struct ShortcutError {
  enum class Kind {
    NoDisplay,          // no X display to grab keys on
    UnknownKey,         // the key name is no keysym, or no key of the keyboard makes it
    Taken,              // another client holds a grab on this chord
    AlreadyRegistered,  // this object has the chord registered already
    NotRegistered,      // unregistering a chord that was never registered
    Stopped,            // the shortcut thread is gone
  };
  Kind kind;
  std::string message;
};

using ShortcutHandler = std::function<void(const Accelerator&, ShortcutState)>;

// Whether the key of a chord grabbed here (by any GlobalShortcuts of the process) is down now.
// From its press to its release the X server sends every key of the keyboard to the grab: keys
// synthesised for another window meanwhile reach this program instead.
bool grabbed_key_down();

class GlobalShortcuts {
 public:
  // Connects to the X display named by `display` (nullptr: $DISPLAY) and starts the thread.
  // Without a display it reports NoDisplay and starts nothing.
  static std::expected<std::unique_ptr<GlobalShortcuts>, ShortcutError> start(
      const char* display = nullptr);

  // Releases every grab, stops the thread and closes the connection.
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Grabs the chord; the handler gets one Pressed when it goes down (a held key does not
  // repeat it) and one Released when the key comes up. NumLock and CapsLock do not matter, and
  // the grab follows its key to another keycode when the keyboard's layout changes.
  std::expected<void, ShortcutError> register_shortcut(const Accelerator& accelerator,
                                                       ShortcutHandler handler);
  std::expected<void, ShortcutError> unregister(const Accelerator& accelerator);
  void unregister_all();
  bool is_registered(const Accelerator& accelerator);

  class Impl;

 private:
  explicit GlobalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvi::shell::plugins
