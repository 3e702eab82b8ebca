#include "hotkeys/engine_links.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <vector>

#include "dictation/links.h"
#include "hotkeys/key_machine.h"
#include "hotkeys/press.h"
#include "hotkeys/x11_watcher.h"
#include "util/log.h"

namespace tolvi::hotkeys {
namespace {

constexpr std::uint64_t kPairNoteHoldSeconds = 10;
constexpr std::uint64_t kPairNoteEveryMs = 2000;

// When the "pair reads as held" line was last written, in key-machine milliseconds.
std::atomic<std::uint64_t> g_pair_noted_at{0};

std::string mask_text(std::uint8_t mask) {
  return fmt::format("{:#07b}", mask);
}

// Whether the key machine reads a modifier-only chord as held; a busy lock counts as no.
bool modifier_chord_held() {
  auto guard = try_lock_key_state();
  return guard && (*guard)->active_chord.has_value();
}

void reconcile_during_hold(std::uint64_t hold_age_s) {
  if (!MODIFIERS_HELD.listening.load() || !key_state_exists()) return;
  const std::uint8_t system = MODIFIERS_HELD.mask.load();
  std::vector<Action> actions;
  std::uint8_t machine = 0;
  bool chord_held = false;
  {
    auto guard = try_lock_key_state();
    if (!guard) return;
    actions = reconcile_modifiers(**guard, system, 0, mono_ms());
    machine = (*guard)->mods;
    chord_held = (*guard)->active_chord.has_value();
  }
  const auto raw = KEY_EVENT_COUNTS.seen.load();
  const auto busy = KEY_EVENT_COUNTS.busy_skips.load();
  if (!actions.empty()) {
    util::log(
        "[hotkeys] a key release was missed: let go now (machine {}, system {}, {} raw events, {} "
        "busy skips); recent: ",
        mask_text(machine), mask_text(system), raw, busy);
    for (const Action& a : actions) send_key_message(a);
    return;
  }
  const std::uint64_t now = mono_ms();
  if (chord_held && hold_age_s >= kPairNoteHoldSeconds &&
      ms_between(now, g_pair_noted_at.load()) >= kPairNoteEveryMs) {
    util::log(
        "[hotkeys] the pair reads as held {} s in: machine {}, system {}, {} raw events, {} busy "
        "skips",
        hold_age_s, mask_text(machine), mask_text(system), raw, busy);
    g_pair_noted_at.store(now);
  }
}

}  // namespace

void link_engine(std::function<bool()> signed_in,
                 std::function<std::optional<std::string>()> dictation_off_reason) {
  dictation::EngineLinks links = dictation::engine_links();
  links.reconcile_keys = &reconcile_during_hold;
  links.modifier_chord_held = &modifier_chord_held;
  links.hold_on_its_way = &hold_on_its_way;
  links.paste_last_chord = &paste_last_chord_text;
  if (signed_in) links.signed_in = std::move(signed_in);
  if (dictation_off_reason) links.dictation_off_reason = std::move(dictation_off_reason);
  dictation::set_engine_links(std::move(links));
}

}  // namespace tolvi::hotkeys
