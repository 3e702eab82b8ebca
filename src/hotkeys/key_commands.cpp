#include "hotkeys/key_commands.h"

#include <chrono>
#include <thread>

#include "hotkeys/key_view.h"
#include "hotkeys/press.h"
#include "hotkeys/refresh.h"
#include "util/log.h"

namespace tolvi::hotkeys {
namespace {

constexpr const char* kNotOurs = "That is not one of this app's keys.";
constexpr const char* kOrgLocked =
    "Your organization set these keys, so they cannot be changed here.";

std::optional<std::string>& saved_slot(Saved& saved, HoldKey key) {
  switch (key) {
    case HoldKey::Ask:
      return saved.ask;
    case HoldKey::Draw:
      return saved.draw;
    case HoldKey::Dictate:
      break;
  }
  return saved.dictate;
}

const HoldBinding* binding_of(const Bindings& record, HoldKey key) {
  for (const HoldBinding& binding : record.hold) {
    if (binding.key == key) return &binding;
  }
  return nullptr;
}

CommandAnswer view_answer() {
  return keys_view_value(keys_view_rows());
}

// A press chord set: the result word, or the sentence that refuses it.
std::expected<std::string, std::string> set_press(shell::App* app, PressAction action,
                                                  const std::string& text) {
  KeyCheck check = check_press_chord(action, text);
  if (!check.ok) return std::unexpected(check.reason.value_or(kNotOurs));
  auto set = set_press_chord(app, action, parse_hotkey(text).value());
  if (!set) return std::unexpected(set.error());
  return std::string("bound");
}

// A hold chord set: stores it, resolves again, and leaves installing the result to a thread of
// its own so that the page has its answer at once.
std::expected<std::string, std::string> set_hold(shell::App* app, HoldKey key,
                                                 const std::string& text) {
  KeyCheck check = check_hold_chord(key, text);
  if (!check.ok) return std::unexpected(check.reason.value_or(kNotOurs));
  const Chord chord = parse_hotkey(text).value();
  {
    auto guard = lock_bindings();
    if (*guard) {
      const HoldBinding* current = binding_of(**guard, key);
      if ((*guard)->locked && current && current->source == RowSource::Org) {
        return std::unexpected(std::string(kOrgLocked));
      }
      saved_slot((*guard)->saved, key) = hotkey_label(chord);
    }
  }
  std::optional<Resolution> resolution = resolve_bindings();
  std::optional<HoldBinding> bound;
  {
    auto guard = lock_bindings();
    if (*guard) {
      if (const HoldBinding* b = binding_of(**guard, key)) bound = *b;
    }
  }
  // Resolutions are numbered, so of two quick sets the newer one wins however the threads run.
  std::thread([app, resolution] { reapply_bindings(app, resolution); }).detach();
  if (!bound) return std::string("not bound");
  if (bound->chord == chord) return std::string("bound");
  return "fell back to " + hotkey_label(bound->chord);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto spent = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
}

}  // namespace

std::optional<KeyAction> action_from_name(std::string_view word) {
  if (word == "dictate") return HoldKey::Dictate;
  if (word == "ask") return HoldKey::Ask;
  if (word == "draw") return HoldKey::Draw;
  if (word == "toggle") return PressAction::Toggle;
  if (word == "pasteLast" || word == "paste_last") return PressAction::PasteLast;
  return std::nullopt;
}

void reapply_bindings(shell::App* app, const std::optional<Resolution>& resolution) {
  {
    auto guard = lock_bindings();
    if (*guard) write_saved(**guard);
  }
  if (resolution) {
    apply_bindings(app, *resolution, false);
  } else {
    emit_hotkeys_view(app);
  }
}

CommandAnswer hotkeys_view() {
  return view_answer();
}

CommandAnswer hotkeys_set(shell::App* app, const std::string& action, const std::string& chord) {
  const auto start = std::chrono::steady_clock::now();
  std::expected<std::string, std::string> result = std::unexpected(std::string(kNotOurs));
  if (auto which = action_from_name(action)) {
    if (const auto* press = std::get_if<PressAction>(&*which)) {
      result = set_press(app, *press, chord);
    } else {
      result = set_hold(app, std::get<HoldKey>(*which), chord);
    }
  }
  if (!result) {
    util::log("[hotkeys] set {} {}: refused: {} ({} ms)", action, chord, result.error(),
              elapsed_ms(start));
    return std::unexpected(result.error());
  }
  util::log("[hotkeys] set {} {}: {} ({} ms)", action, chord, *result, elapsed_ms(start));
  return view_answer();
}

CommandAnswer hotkeys_check(const std::string& action, const std::string& chord) {
  KeyCheck check;
  if (auto which = action_from_name(action)) {
    if (const auto* press = std::get_if<PressAction>(&*which)) {
      check = check_press_chord(*press, chord);
    } else {
      check = check_hold_chord(std::get<HoldKey>(*which), chord);
    }
  } else {
    check.reason = kNotOurs;
  }
  return key_check_json(check);
}

CommandAnswer hotkeys_reset(shell::App* app, const std::string& action) {
  if (auto which = action_from_name(action)) {
    if (const auto* press = std::get_if<PressAction>(&*which)) {
      (void)set_press_chord(app, *press, std::nullopt);
    } else {
      {
        auto guard = lock_bindings();
        if (*guard) {
          saved_slot((*guard)->saved, std::get<HoldKey>(*which)).reset();
          write_saved(**guard);
        }
      }
      refresh_bindings(app, false);
    }
  }
  util::log("[hotkeys] reset {}", action);
  return view_answer();
}

CommandAnswer hotkeys_choices() {
  return key_choices_value(key_choices());
}

CommandAnswer hotkeys_clashes() {
  return nlohmann::json::array();
}

CommandAnswer hotkeys_trying(const std::string& window, bool on) {
  if (window == "settings") TRYING_KEYS.store(on);
  return nullptr;
}

}  // namespace tolvi::hotkeys
