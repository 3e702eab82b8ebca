#pragma once
// Usage statistics: words and dictations per local calendar day (the last 90 days) and a few
// running figures, kept in stats.json in the config folder and shown to the settings page.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvi::stats {

struct Day {
  std::uint64_t words = 0;
  std::uint32_t sessions = 0;
  bool operator==(const Day&) const = default;
};

struct Best {
  std::string day;
  std::uint64_t words = 0;
  bool operator==(const Best&) const = default;
};

struct Store {
  // Keyed by local date "%Y-%m-%d"; keys compare byte by byte.
  std::map<std::string, Day> days;
  std::uint64_t total = 0;
  std::uint32_t active_days = 0;
  std::optional<Best> best_day;
  std::optional<std::uint64_t> first_used_at;
  bool operator==(const Store&) const = default;
};

struct WeekEntry {
  std::string day;
  std::uint64_t words = 0;
  bool operator==(const WeekEntry&) const = default;
};

struct StatsView {
  std::uint64_t today = 0;
  std::vector<WeekEntry> week;  // seven days, oldest first, ending today
  std::uint64_t week_words = 0;
  std::uint64_t last_week_words = 0;
  std::uint64_t total = 0;
  std::uint32_t streak = 0;
  std::optional<Best> best_day;
  std::uint32_t active_days = 0;
  std::uint32_t sessions_today = 0;
  std::optional<std::uint64_t> first_used_at;
  bool operator==(const StatsView&) const = default;
};

// Days before the newest stored day (or today) that stay in the map.
inline constexpr int kKeptDays = 90;

// The day key of a date: "%Y-%m-%d" with a four-digit year.
std::string day_key(std::chrono::year_month_day date);

// The local calendar date of a wall-clock time, in the time zone in force (TZ).
std::chrono::year_month_day local_date(std::int64_t wall_ms);

// Today's local date on the program clock.
std::chrono::year_month_day local_today();

// Reads the text of stats.json. Unknown keys are skipped and missing keys take the empty store's
// values; any other fault answers none (the caller starts from an empty store, never from part of
// the file).
std::optional<Store> parse_store(std::string_view text);

// The text of stats.json: pretty-printed with two spaces, no line break at the end.
std::string write_store(const Store& store);

// Drops the days before the 90-day window that ends at the newest stored date (or at today when
// that is later or no stored key reads as a date).
void prune_days(Store& store, std::chrono::year_month_day today);

// The view of `store` for the day `today`; the store is not changed.
StatsView compute_view(const Store& store, std::chrono::year_month_day today);

// The view of the process-wide store for today (an empty store's view before loading).
StatsView current_view();

// The view as compact JSON, keys in field order.
std::string serialize_stats_view(const StatsView& view);
nlohmann::ordered_json view_json(const StatsView& view);

// The loading step of start-up: reads `file` (the path of stats.json, or none when the config
// folder cannot be had) into the process-wide store and remembers the path for later writes.
// Never fails; any fault gives the empty store and leaves the file as it is.
void load_store(std::optional<std::filesystem::path> file);

// Counts one dictation of `words` words (typed without fault, at least one word): updates the
// store, drops old days, writes stats.json and emits "stats:changed".
void count_session(std::uint64_t words);

// Where "stats:changed" goes: the setup step connects it to the windows. `payload` is the view's
// compact JSON. Until it is set, the event is dropped.
using ChangedSink = std::function<void(std::string_view event, const std::string& payload)>;
void set_changed_sink(ChangedSink sink);

// A copy of the process-wide store, or none before loading.
std::optional<Store> store_snapshot();

// The body of the `stats_get` command.
std::expected<nlohmann::ordered_json, std::string> stats_get();

}  // namespace tolvi::stats

namespace tolvi::lib {
// The setup step that loads the statistics: stats.json of the config folder into the store.
void load_stats();
}  // namespace tolvi::lib
