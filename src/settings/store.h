#pragma once
// The user's settings: the record, its process-wide slot, and the writer of settings.json.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvi::settings_window {

// Field order is the order of settings.json; the JSON key of each field is its name.
struct Prefs {
  std::optional<std::string> microphone;  // none: the default input
  std::optional<std::string> language;    // none or empty: the organisation's language
  bool polish = true;
  bool sounds = true;
  bool history = true;
  std::uint8_t volume = 70;  // percent once saved; the reader keeps 0..255 as written
  bool pillTop = false;
  bool preview = true;
  std::string motion = "system";  // "on", "off" or "system" once saved
  std::uint16_t historyDays = 7;  // 1, 7 or 30 once saved
  bool restingPill = true;

  bool operator==(const Prefs&) const = default;
};

Prefs default_prefs();

// A copy of the settings in force; the defaults until start-up has read settings.json.
Prefs settings_snapshot();

// Exclusive access to the slot; only whole records are put in. Hold it for the swap only.
class SettingsLock {
 public:
  SettingsLock(std::unique_lock<std::mutex> lock, std::optional<Prefs>& slot)
      : lock_(std::move(lock)), slot_(slot) {}
  std::optional<Prefs>& operator*() { return slot_; }
  std::optional<Prefs>* operator->() { return &slot_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::optional<Prefs>& slot_;
};
SettingsLock lock_settings();

// The most settings.json holds: the program writes about 250 bytes; a larger file is not one.
inline constexpr std::size_t kSettingsFileCap = 256 * 1024;

// The path of settings.json, named once at start-up; none when the config folder cannot be had.
// The first value offered stays.
void set_settings_file(std::optional<std::filesystem::path> path);
// nullptr until start-up has named it.
const std::optional<std::filesystem::path>* settings_file();

// Reads a `Prefs` object strictly: missing keys take defaults, unknown keys are skipped, a key
// given twice, a wrong JSON type or an integer out of range refuse the whole object.
std::expected<Prefs, std::string> prefs_from_json(const nlohmann::json& value);
// The same from the bytes of settings.json (no byte-order mark, nothing after the object).
std::expected<Prefs, std::string> parse_prefs(std::string_view bytes);

// Brings a record into the ranges the program keeps.
Prefs normalize_prefs(Prefs prefs);

// All eleven keys in field order, null for an empty optional.
nlohmann::ordered_json prefs_to_json(const Prefs& prefs);
// settings.json's bytes: two-space indentation, no line break after the closing brace.
std::string serialize_prefs(const Prefs& prefs);

// Normalises, puts the record into the slot, then writes settings.json when a path was named.
// The slot holds the new record even when the write fails; the error is the system's text.
std::expected<void, std::string> save_prefs(Prefs prefs);

}  // namespace tolvi::settings_window

namespace tolvi::lib {
// Reads settings.json into the settings slot (defaults on any fault, silently) and names the
// settings file. A file larger than kSettingsFileCap is not read but renamed to
// "settings.json.bad" (with a log line). Run once, first thing of the setup.
void load_settings();
}  // namespace tolvi::lib
