#pragma once
// The engine sits below the key sources and the tray. Where it must ask them something (the
// level thread looks at the key machine; the ready cue asks whether dictation may run), it goes
// through these links, which the setup sequence fills. An empty link answers as noted.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvi::dictation {

struct EngineLinks {
  // Every ninth level tick: lines the key machine up with the keys really held (none: nothing).
  std::function<void(std::uint64_t hold_age_s)> reconcile_keys;
  // Whether the key machine reads a modifier-only chord as held (none: no).
  std::function<bool()> modifier_chord_held;
  // Whether a hold is on its way from the keys: the dictate chord down and not yet a hold, a first
  // tap that a second may still make a double tap, or a start not run yet (none: no).
  std::function<bool()> hold_on_its_way;
  // Whether a session is stored, answered without waiting long on the keyring (none: no).
  std::function<bool()> signed_in;
  // Why dictation is turned off, if it is (none: it is on).
  std::function<std::optional<std::string>()> dictation_off_reason;
  // The paste-last chord as text (none: its default).
  std::function<std::string()> paste_last_chord;
};

void set_engine_links(EngineLinks links);
// A copy of the current links.
EngineLinks engine_links();

}  // namespace tolvi::dictation
