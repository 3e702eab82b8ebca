#include "settings/store.h"

#include "settings/paths.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/once.h"
#include "util/strict_json.h"
#include "util/unicode.h"

#include <system_error>

namespace tolvi::settings_window {

namespace {

std::mutex g_settings_mutex;
std::optional<Prefs> g_settings;  // SETTINGS

util::OnceCell<std::optional<std::filesystem::path>> g_settings_file;  // SETTINGS_FILE

// One writer of settings.json at a time: two saves share the file's ".new" twin, and one
// renaming it while the other still writes it would leave a torn or missing file.
std::mutex g_write_mutex;

bool language_code(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Prefs default_prefs() {
  return Prefs{};
}

Prefs settings_snapshot() {
  std::optional<Prefs> copy;
  {
    std::lock_guard lock(g_settings_mutex);
    copy = g_settings;
  }
  return copy ? std::move(*copy) : default_prefs();
}

SettingsLock lock_settings() {
  return SettingsLock(std::unique_lock(g_settings_mutex), g_settings);
}

void set_settings_file(std::optional<std::filesystem::path> path) {
  g_settings_file.set(std::move(path));
}

const std::optional<std::filesystem::path>* settings_file() {
  return g_settings_file.get();
}

std::expected<Prefs, std::string> prefs_from_json(const nlohmann::json& value) {
  Prefs p = default_prefs();
  util::StrictObject obj(value);
  obj.field("microphone", p.microphone);
  obj.field("language", p.language);
  obj.field("polish", p.polish);
  obj.field("sounds", p.sounds);
  obj.field("history", p.history);
  obj.field("volume", p.volume);
  obj.field("pillTop", p.pillTop);
  obj.field("preview", p.preview);
  obj.field("motion", p.motion);
  obj.field("historyDays", p.historyDays);
  obj.field("restingPill", p.restingPill);
  if (!obj.ok()) return std::unexpected(obj.error());
  return p;
}

std::expected<Prefs, std::string> parse_prefs(std::string_view bytes) {
  auto doc = util::parse_strict_json(bytes);
  if (!doc) return std::unexpected(doc.error());
  return prefs_from_json(*doc);
}

Prefs normalize_prefs(Prefs p) {
  if (p.microphone && util::is_blank(*p.microphone)) p.microphone.reset();
  if (p.language && !language_code(*p.language)) p.language.reset();
  if (p.volume > 100) p.volume = 100;
  if (p.motion != "on" && p.motion != "off" && p.motion != "system") p.motion = "system";
  if (p.historyDays != 1 && p.historyDays != 7 && p.historyDays != 30) p.historyDays = 7;
  return p;
}

nlohmann::ordered_json prefs_to_json(const Prefs& p) {
  auto opt = [](const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["microphone"] = opt(p.microphone);
  j["language"] = opt(p.language);
  j["polish"] = p.polish;
  j["sounds"] = p.sounds;
  j["history"] = p.history;
  j["volume"] = p.volume;
  j["pillTop"] = p.pillTop;
  j["preview"] = p.preview;
  j["motion"] = p.motion;
  j["historyDays"] = p.historyDays;
  j["restingPill"] = p.restingPill;
  return j;
}

std::string serialize_prefs(const Prefs& p) {
  // Texts that are not UTF-8 cannot come from JSON, but a replacement beats a throw here.
  return prefs_to_json(p).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> save_prefs(Prefs prefs) {
  Prefs normal = normalize_prefs(std::move(prefs));
  {
    auto slot = lock_settings();
    *slot = std::move(normal);
  }
  const auto* file = settings_file();
  if (file == nullptr || !file->has_value()) return {};
  // Through a temporary file and a rename: a torn settings.json would make the next start
  // drop every setting. The record written is the one in force once this writer's turn comes.
  std::lock_guard writing(g_write_mutex);
  return util::write_file_atomically(**file, serialize_prefs(settings_snapshot()));
}

}  // namespace tolvi::settings_window

namespace tolvi::lib {
namespace {

// Anything larger than the cap is not a settings file: the defaults apply, and the file goes
// aside whole before the next save would put the settings in its place. Behind a link, the file
// it leads to goes, and the link stays for the next save to follow.
void set_aside_too_large(const std::filesystem::path& path) {
  const std::filesystem::path file = util::link_target(path);
  auto kept = util::set_aside(file);
  if (!kept) {
    util::log("[settings] {} cannot be read as settings and could not be kept aside: {}",
              file.string(), kept.error());
    return;
  }
  util::log("[settings] {} cannot be read as settings: kept as {}; the settings start afresh",
            file.string(), kept->string());
}

}  // namespace

void load_settings() {
  const auto path = config_file_path("settings.json");
  settings_window::Prefs prefs = settings_window::default_prefs();
  if (path) {
    // A save cut off by a kill leaves its ".new" behind; nothing saves before this.
    util::remove_unfinished_write(*path);
    auto bytes = util::read_small_file(*path, settings_window::kSettingsFileCap);
    if (bytes) {
      if (auto read = settings_window::parse_prefs(*bytes)) prefs = std::move(*read);
    } else if (bytes.error().kind == util::ReadFault::TooLarge) {
      set_aside_too_large(*path);
    }
  }
  settings_window::set_settings_file(path);
  auto slot = settings_window::lock_settings();
  *slot = std::move(prefs);
}

}  // namespace tolvi::lib
