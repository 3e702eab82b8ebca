#include "hotkeys/bindings.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "account/org_config.h"
#include "hotkeys/checks.h"
#include "hotkeys/portal.h"
#include "hotkeys/press.h"
#include "hotkeys/refresh.h"
#include "hotkeys/saved_file.h"
#include "hotkeys/shortcut_text.h"
#include "shell/builtin_plugins.h"
#include "shell/notification.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/unicode.h"

namespace tolvi::hotkeys {
namespace {

constexpr const char* kProduct = "Tolvi";
constexpr const char* kReadyTitle = "Tolvi is ready";

std::mutex& bindings_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::optional<Bindings>& bindings_record() {
  static auto* r = new std::optional<Bindings>();
  return *r;
}

// Counts resolutions, under BINDINGS.
std::uint64_t g_resolutions = 0;

std::mutex g_links_mutex;
BindingLinks g_links;

// The hold shortcuts registered with the plugin, and the newest resolution they were made from.
struct HoldRegistry {
  std::mutex mutex;
  std::vector<shell::plugins::Accelerator> registered;
  std::uint64_t applied = 0;
};
HoldRegistry& hold_registry() {
  static auto* r = new HoldRegistry();
  return *r;
}

std::optional<CheckBindings> check_bindings_now() {
  auto guard = lock_bindings();
  if (!*guard) return std::nullopt;
  CheckBindings out;
  for (const auto& b : (*guard)->hold) out.hold.push_back({b.key, b.chord});
  out.pairs = (*guard)->pairs;
  out.saved = (*guard)->saved;
  return out;
}

// The organisation's Dictate chord. A text with ":" lists chords per system
// ('windows:Ctrl+Win;linux: Ctrl+Super'); only the first "linux" piece counts.
std::optional<Chord> org_dictate_chord(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view text = util::trim_white_space(*value);
  if (text.empty()) return std::nullopt;
  if (text.find(':') == std::string_view::npos) {
    auto chord = parse_hotkey(text);
    return chord ? std::optional<Chord>(*chord) : std::nullopt;
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t semi = text.find(';', start);
    if (semi == std::string_view::npos) semi = text.size();
    const std::string_view piece = text.substr(start, semi - start);
    start = semi + 1;
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    if (util::trim_white_space(piece.substr(0, colon)) != "linux") continue;
    auto chord = parse_hotkey(piece.substr(colon + 1));
    return chord ? std::optional<Chord>(*chord) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> dictation_off_reason(const std::optional<assist::Config>& config) {
  if (!config || !config->dictation_off()) return std::nullopt;
  return config->dictation.reason;
}

bool accepted(const Chord& chord, bool pairs) {
  return !check_chord(Os::Linux, HoldKey::Dictate, chord, std::span<const HoldChord>(), pairs);
}

// Step of resolving that picks the Dictate binding; adds a note item when a preset stands in.
std::optional<HoldBinding> pick_dictate(const Bindings& b, const std::optional<Chord>& org,
                                        std::vector<std::string>& note_items) {
  const std::vector<Chord> presets = hold_presets(Os::Linux, HoldKey::Dictate);
  HoldBinding pick{presets.front(), HoldKey::Dictate, RowSource::Default};
  std::optional<Chord> mine;
  if (b.saved.dictate) {
    if (auto parsed = parse_hotkey(*b.saved.dictate)) mine = *parsed;
  }
  if (org && b.locked) {
    pick = {*org, HoldKey::Dictate, RowSource::Org};
  } else if (mine) {
    pick = {*mine, HoldKey::Dictate, RowSource::Mine};
  } else if (org) {
    pick = {*org, HoldKey::Dictate, RowSource::Org};
  }
  if (accepted(pick.chord, b.pairs)) return pick;
  for (const Chord& preset : presets) {
    if (!accepted(preset, b.pairs)) continue;
    note_items.push_back(fmt::format("{} for {}", chord_parts(preset), "Dictate"));
    return HoldBinding{preset, HoldKey::Dictate, RowSource::Fallback};
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& items, std::string_view glue) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += glue;
    out += item;
  }
  return out;
}

void register_hold_shortcuts(shell::App* app, const std::vector<ActiveBinding>& keyed) {
  auto* plugin = app ? app->plugin<shell::GlobalShortcut>() : nullptr;
  shell::plugins::GlobalShortcuts* shortcuts = plugin ? plugin->shortcuts() : nullptr;
  HoldRegistry& registry = hold_registry();
  for (const auto& accelerator : registry.registered) {
    if (shortcuts) (void)shortcuts->unregister(accelerator);
  }
  registry.registered.clear();
  for (const auto& [key, chord] : keyed) {
    const std::string text = shortcut_text(chord);
    auto accelerator = parse_shortcut(text);
    if (!accelerator) continue;
    bool bound = false;
    if (shortcuts) {
      bound = shortcuts->register_shortcut(*accelerator, on_shortcut_event(key)).has_value();
    }
    if (bound) {
      registry.registered.push_back(*accelerator);
    } else {
      util::log("[hotkeys] {} could not be bound", text);
    }
  }
}

}  // namespace

const char* row_source_word(RowSource source) {
  switch (source) {
    case RowSource::Default:
      return "default";
    case RowSource::Org:
      return "org";
    case RowSource::Mine:
      return "mine";
    case RowSource::Fallback:
      return "fallback";
  }
  return "default";
}

std::vector<ActiveBinding> Bindings::active() const {
  std::vector<ActiveBinding> out;
  for (const auto& b : hold) {
    if (!off[static_cast<std::size_t>(b.key)]) out.emplace_back(b.key, b.chord);
  }
  return out;
}

BindingsGuard lock_bindings() {
  return BindingsGuard(std::unique_lock(bindings_mutex()), bindings_record());
}

void write_saved(const Bindings& record) {
  if (record.path) (void)write_saved_file(*record.path, record.saved);
}

void load_bindings(std::optional<std::filesystem::path> path) {
  Bindings fresh;
  if (path) {
    // A write cut off by a kill leaves its ".new" behind; nothing writes the file before this.
    util::remove_unfinished_write(*path);
    fresh.saved = read_saved(*path);
  }
  fresh.path = std::move(path);
  {
    auto guard = lock_bindings();
    *guard = std::move(fresh);
  }
  set_check_bindings_source(check_bindings_now);
}

void set_sources_known(bool pairs) {
  auto guard = lock_bindings();
  if (!*guard) return;
  (*guard)->pairs = pairs;
  (*guard)->sources_known = true;
}

void set_binding_links(BindingLinks links) {
  std::lock_guard lock(g_links_mutex);
  g_links = links;
}

std::optional<Resolution> resolve_bindings() {
  const std::optional<assist::Config> config = assist::org_config();
  auto guard = lock_bindings();
  if (!*guard || !(*guard)->sources_known) return std::nullopt;
  Bindings& b = **guard;

  b.locked = config && config->hotkeysLocked;
  const std::optional<Chord> org =
      config ? org_dictate_chord(config->hotkeys.dictate) : std::nullopt;
  b.off_text(HoldKey::Dictate) = dictation_off_reason(config);
  b.off_text(HoldKey::Ask) = "not_here";
  b.off_text(HoldKey::Draw) = "not_here";

  std::vector<std::string> note_items;
  std::vector<HoldBinding> hold;
  if (auto dictate = pick_dictate(b, org, note_items)) hold.push_back(std::move(*dictate));
  b.hold = hold;
  const std::vector<ActiveBinding> active = b.active();

  std::vector<Action> ended;
  if (auto state = lock_key_state()) {
    std::vector<ActiveBinding> chords;
    for (const auto& binding : active) {
      if (!binding.second.key) chords.push_back(binding);
    }
    // The same chords again (say, an organisation configuration that changed something else)
    // leave the keys being held as they are: a hold under way still ends on its release.
    if (chords != (*state)->modifier_chords) {
      // A chord held while it is replaced ends here; its release would find no chord any more.
      if (const std::optional<HoldKey> held = (*state)->active_chord) {
        ended = on_hold_key_up(**state, *held, mono_ms());
        std::vector<Action> queued = take_queued(**state);
        ended.insert(ended.end(), queued.begin(), queued.end());
      }
      (*state)->modifier_chords = std::move(chords);
      (*state)->held_keys.clear();
      (*state)->spoiled = false;
      (*state)->active_chord.reset();
      (*state)->mods = 0;
    }
  }
  for (const Action& action : ended) send_key_message(action);

  bool bare_ctrl = false;
  bool single_modifier = false;
  for (const auto& binding : hold) {
    if (binding.key != HoldKey::Dictate || binding.chord.key) continue;
    const std::uint8_t m = binding.chord.mods;
    bare_ctrl = m == kCtrl;
    single_modifier = m == kCtrl || m == kRightCtrl || m == kRightAlt;
  }
  DICTATE_BARE_CTRL.store(bare_ctrl);
  DICTATE_SINGLE_MODIFIER.store(single_modifier);

  Resolution out;
  out.active = active;
  out.generation = ++g_resolutions;
  if (!note_items.empty()) {
    std::string note = fmt::format(
        "The usual keys are taken on this computer, so you got {}. Change them in {}'s settings.",
        join(note_items, " and "), kProduct);
    if (b.saved.noticed != note) {
      b.saved.noticed = note;
      write_saved(b);
      out.note = std::move(note);
    }
  }
  return out;
}

void apply_bindings(shell::App* app, const Resolution& resolution, bool notify) {
  std::vector<ActiveBinding> keyed;
  for (const auto& binding : resolution.active) {
    if (binding.second.key) keyed.push_back(binding);
  }
  BindingLinks links;
  {
    std::lock_guard lock(g_links_mutex);
    links = g_links;
  }
  const bool wayland = links.is_wayland && links.is_wayland();
  {
    HoldRegistry& registry = hold_registry();
    std::lock_guard lock(registry.mutex);
    // Two re-applications may finish out of order; the grabs follow the newest resolution.
    if (resolution.generation >= registry.applied) {
      registry.applied = resolution.generation;
      if (wayland && links.to_portal) links.to_portal(keyed);
      register_hold_shortcuts(app, keyed);
    }
  }
  if (wayland) {
    say_once("linux-wayland", "Your dictation key uses a letter here",
             "This desktop does not let apps notice keys held on their own, so the dictation key "
             "has a letter added. You can change it in Tolvi's settings, or in your desktop's "
             "shortcut settings.");
  }
  if (notify && resolution.note) notify_ready(app, *resolution.note);
  if (links.emit_view) links.emit_view(app);
}

void say_once(const std::string& id, const std::string& title, const std::string& body) {
  {
    auto guard = lock_bindings();
    if (!*guard) return;
    auto& said = (*guard)->saved.said;
    if (std::find(said.begin(), said.end(), id) != said.end()) return;
    said.push_back(id);
    write_saved(**guard);
  }
  shell::App* const* app = HOTKEY_APP.get();
  if (!app || !*app) return;
  if (auto* notes = (*app)->plugin<shell::Notification>()) notes->show(title, body);
}

bool notify_ready(shell::App* app, const std::string& body, std::function<void(bool)> shown) {
  auto* notes = app ? app->plugin<shell::Notification>() : nullptr;
  if (!notes) return false;
  notes->show(kReadyTitle, body, std::move(shown));
  return true;
}

std::string ready_body(const Chord& dictate) {
  std::string keys;
  for (const auto& cap : key_label(dictate)) {
    if (!keys.empty()) keys += " + ";
    keys += cap;
  }
  return fmt::format("{}. Change it in {}'s settings.", fmt::format("Hold {} to dictate", keys),
                     kProduct);
}

void start_bindings(shell::App& app, std::optional<std::filesystem::path> path, bool pairs) {
  HOTKEY_APP.set(&app);
  load_bindings(std::move(path));
  set_sources_known(pairs);
  refresh_bindings(&app, true);
  bind_press_shortcut(&app, PressAction::Toggle);
  bind_press_shortcut(&app, PressAction::PasteLast);
  welcome_once(app);
}

void welcome_once(shell::App& app) {
  std::optional<std::string> body;
  {
    auto guard = lock_bindings();
    if (!*guard || (*guard)->saved.welcomed) return;
    for (const auto& b : (*guard)->hold) {
      if (b.key != HoldKey::Dictate) continue;
      body = ready_body(b.chord);
      break;
    }
  }
  if (!body) return;
  // Only a notice the service took counts: otherwise the next start tries again.
  notify_ready(&app, *body, [](bool shown) {
    if (!shown) return;
    auto guard = lock_bindings();
    if (!*guard || (*guard)->saved.welcomed) return;
    (*guard)->saved.welcomed = true;
    write_saved(**guard);
  });
}

}  // namespace tolvi::hotkeys
