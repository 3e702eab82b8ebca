// The pure parts of the key sources: the session kind, the raw keysym table, the modifier-only
// binding match, and the portal's entries and ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "hotkeys/chord.h"
#include "hotkeys/portal.h"
#include "hotkeys/session_kind.h"
#include "hotkeys/x11_keys.h"
#include "hotkeys/x11_watcher.h"

namespace {

using namespace tolvi::hotkeys;
using tolvi::hotkeys_linux::portal_shortcut;
using tolvi::hotkeys_linux::raw_key_from_keysym;

TEST(SessionKind, WaylandDisplayEvenEmptyOrAnExactSessionType) {
  struct Case {
    const char* wayland_display;  // nullptr: unset
    const char* session_type;
    bool wayland;
  };
  const Case cases[] = {
      {"", nullptr, true},          {"wayland-0", "x11", true}, {nullptr, "wayland", true},
      {nullptr, "Wayland", false}, {nullptr, "x11", false},    {nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    if (c.wayland_display) setenv("WAYLAND_DISPLAY", c.wayland_display, 1);
    else unsetenv("WAYLAND_DISPLAY");
    if (c.session_type) setenv("XDG_SESSION_TYPE", c.session_type, 1);
    else unsetenv("XDG_SESSION_TYPE");
    EXPECT_EQ(is_wayland(), c.wayland)
        << (c.wayland_display ? c.wayland_display : "(unset)") << " / "
        << (c.session_type ? c.session_type : "(unset)");
  }
}

TEST(RawKeys, KeysymsGiveModifierBitsWithTheirSideOrKeyNames) {
  struct Case {
    std::uint32_t keysym;
    std::uint8_t modifier;
    bool right;
    const char* name;
    std::optional<std::string> chord_name;
  };
  const Case cases[] = {
      {0xffe3, kCtrl, false, "", std::nullopt},  {0xffe4, kCtrl, true, "", std::nullopt},
      {0xffe9, kAlt, false, "", std::nullopt},   {0xffea, kAlt, true, "", std::nullopt},
      {0xfe03, kAlt, true, "", std::nullopt},    {0xffe2, kShift, false, "", std::nullopt},
      {0xffe7, kSuper, false, "", std::nullopt}, {0xffec, kSuper, false, "", std::nullopt},
      {'q', 0, false, "Q", "Q"},                 {'Q', 0, false, "Q", "Q"},
      {'7', 0, false, "7", "7"},                 {0x20, 0, false, "Space", "Space"},
      {0xff0d, 0, false, "Enter", "Enter"},      {0xff55, 0, false, "PageUp", "PageUp"},
      {0xffbe, 0, false, "F1", "F1"},            {0xffd5, 0, false, "F24", "F24"},
      {0xffe5, 0, false, "KeyFFE5", std::nullopt},  // Caps_Lock is an ordinary key here
      {'-', 0, false, "Key2D", "Minus"},         {'[', 0, false, "Key5B", "BracketLeft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keysym);
    auto key = raw_key_from_keysym(c.keysym);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->modifier, c.modifier);
    EXPECT_EQ(key->right_hand, c.right);
    EXPECT_EQ(key->name, c.name);
    EXPECT_EQ(key->chord_name, c.chord_name);
  }
  EXPECT_FALSE(raw_key_from_keysym(0).has_value());
}

TEST(RawKeys, ModifierBindingsMatchTheHeldMaskAndRightHandOnesTheSide) {
  const std::vector<std::pair<HoldKey, Chord>> chords = {
      {HoldKey::Ask, Chord{"Z", kCtrl | kSuper}},  // with a key: never matched here
      {HoldKey::Dictate, Chord{std::nullopt, kCtrl | kSuper}},
      {HoldKey::Draw, Chord{std::nullopt, kRightAlt}},
  };
  struct Case {
    std::uint8_t mask;
    std::uint8_t plain;
    std::optional<HoldKey> match;
  };
  const Case cases[] = {
      {kCtrl | kSuper, kCtrl | kSuper, HoldKey::Dictate},
      {kRightMark | kCtrl | kSuper, kSuper, HoldKey::Dictate},  // Right Ctrl + Super
      {kCtrl | kSuper | kShift, kCtrl | kSuper | kShift, std::nullopt},
      {kRightAlt, 0, HoldKey::Draw},
      {kRightAlt, kAlt, std::nullopt},  // both Alt keys
      {kAlt, kAlt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_modifier_binding(chords, c.mask, c.plain), c.match)
        << int(c.mask) << " " << int(c.plain);
  }
}

TEST(PortalEntries, TriggersIdsAndDescriptions) {
  struct Case {
    HoldKey key;
    const char* chord;
    const char* id;
    const char* description;
    const char* trigger;  // nullptr: no entry
  };
  const Case cases[] = {
      {HoldKey::Dictate, "Ctrl+Super+Z", "dictate", "Dictate", "CTRL+LOGO+z"},
      {HoldKey::Dictate, "Ctrl+Alt+Space", "dictate", "Dictate", "CTRL+ALT+space"},
      {HoldKey::Ask, "Shift+F5", "ask", "Pen", "SHIFT+F5"},
      {HoldKey::Draw, "Fn+Ctrl+A", "draw", "Draw", "CTRL+a"},
      {HoldKey::Dictate, "Alt+Shift+7", "dictate", "Dictate", "ALT+SHIFT+7"},
      {HoldKey::Dictate, "Super+BracketLeft", "dictate", "Dictate", "LOGO+BracketLeft"},
      {HoldKey::Dictate, "Ctrl+Super", "", "", nullptr},
      {HoldKey::Dictate, "Right Ctrl", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chord);
    auto entry = portal_shortcut(c.key, *parse_hotkey(c.chord));
    ASSERT_EQ(entry.has_value(), c.trigger != nullptr);
    if (!entry) continue;
    EXPECT_EQ(entry->id, c.id);
    EXPECT_EQ(entry->description, c.description);
    EXPECT_EQ(entry->preferred_trigger, c.trigger);
  }
  EXPECT_EQ(hold_key_from_id("dictate"), HoldKey::Dictate);
  EXPECT_EQ(hold_key_from_id("ask"), HoldKey::Ask);
  EXPECT_EQ(hold_key_from_id("draw"), HoldKey::Draw);
  EXPECT_EQ(hold_key_from_id("Dictate"), std::nullopt);
  EXPECT_EQ(hold_key_from_id("toggle"), std::nullopt);
}

}  // namespace
