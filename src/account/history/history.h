#pragma once
// The kept history of dictations: the words of each recent dictation with the time it was kept,
// in one sealed file in the data folder, pruned by age and by count.

#include "account/sealed.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvi::dictation_history {

struct Entry {
  std::string text;      // trimmed, never empty
  std::uint64_t at = 0;  // ms since the epoch; the entry's identity, strictly increasing
  bool operator==(const Entry&) const = default;
};

struct History {
  std::vector<Entry> entries;  // oldest first
  bool operator==(const History&) const = default;
};

inline constexpr std::size_t kMaxEntries = 2000;
inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::uint32_t kMaxPageSize = 200;

struct PageItem {
  std::uint64_t id = 0;
  std::string text;
  std::uint64_t at = 0;
  std::uint64_t words = 0;
  bool operator==(const PageItem&) const = default;
};

struct HistoryPage {
  std::vector<PageItem> items;        // newest first
  std::optional<std::uint64_t> next;  // the `before` of the following page
  bool operator==(const HistoryPage&) const = default;
};

// ---- Text -----------------------------------------------------------------------------------

// The number of maximal runs of characters that are not Unicode white space.
std::uint64_t count_words(std::string_view text);
// Unicode lower case of UTF-8 text (independent of the locale).
std::string unicode_lower(std::string_view text);

// ---- The list -------------------------------------------------------------------------------

// Keeps, in order, the entries with reference - window < at <= reference (window = `days` days,
// 0 taken as 1), and those a run of 1 ms steps from such an entry dates later (keeps within one
// millisecond), then the newest kMaxEntries of them.
void prune_entries(std::vector<Entry>& entries, std::uint64_t reference_ms, std::uint32_t days);

// One page of the entries, newest first: those with `at` < `before` whose lower-cased text holds
// the trimmed, lower-cased `query`. `limit` 0 counts as 1, more than 200 as 200.
HistoryPage page_of(const std::vector<Entry>& entries, std::uint32_t limit,
                    std::optional<std::uint64_t> before, std::optional<std::string_view> query);

nlohmann::ordered_json page_json(const HistoryPage& page);

// The plaintext of the history file: compact JSON {"entries":[{"text":..,"at":..},..]}.
std::string history_json(const History& history);
// Reads that plaintext; none when it does not parse as a history.
std::optional<History> parse_history_json(std::string_view text);

// ---- Files ----------------------------------------------------------------------------------

// Creates the missing folders of `path`, writes `bytes` to `path` with ".new" appended, flushes
// it to disk and renames it over `path`. The error is the system's text for the failed step.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);

// ---- The kept history ----------------------------------------------------------------------
// Every operation loads the whole file, changes the list and writes it back only when it changed,
// holding one process-wide lock over the whole cycle. They block (file, keyring, lock): call them
// where blocking is allowed. They never fail: a fault gives an empty or zero answer.

// Whether dictations may be kept: the user's `history` setting, and the `dictationHistory` of
// the organisation configuration held at this moment (false forbids; none leaves it to the user).
bool history_allowed();

// Milliseconds since the epoch on the program clock; 0 before the epoch.
std::uint64_t now_ms();

// The data folder's "dictation-history.bin"; none without HOME.
std::optional<std::filesystem::path> history_path();

// Opens and parses the sealed history; an empty history on any failure.
History read_history(const HistoryKey& key, std::span<const std::uint8_t> sealed);
// The compact JSON of the history, sealed; none when sealing fails.
std::optional<std::vector<std::uint8_t>> write_history(const HistoryKey& key,
                                                       const History& history);
// Prunes with the `historyDays` setting in force.
void prune_history(History& history, std::uint64_t reference_ms);

// Keeps the trimmed words as the newest entry (nothing when they are blank). With the gate
// closed, deletes the history instead.
void keep_dictation(std::string_view words);
// The same with the key already read (one read of the keyring for several keeps).
void keep_dictation(std::string_view words, const HistoryKey& key);
// The newest entry's text. With the gate closed, deletes the history and answers none.
std::optional<std::string> latest_text();
// Removes the entry kept at `at`; answers the number left (0 with the gate closed).
std::size_t delete_entry(std::uint64_t at);
// One page of the entries, newest first (an empty page with the gate closed).
HistoryPage page_entries(std::uint32_t limit, std::optional<std::uint64_t> before,
                         std::optional<std::string> query);
// The number of entries (0 with the gate closed).
std::size_t count_entries();
// Deletes the history file (behind a link, the file it leads to); needs neither the gate nor
// the key.
void clear_history();

// ---- Command bodies -------------------------------------------------------------------------

// `settings_clear_history` and its twin `history_clear`: delete the kept history; answer null.
std::expected<nlohmann::ordered_json, std::string> settings_clear_history();
std::expected<nlohmann::ordered_json, std::string> history_clear();
// `dictation_clear_history`: delete the kept history and withdraw the pill's Paste offer.
std::expected<nlohmann::ordered_json, std::string> dictation_clear_history();

// Withdraws the Paste offer the pill keeps after words could not be typed (sets its moment to
// none under its lock). The dictation engine connects it; until then there is no offer.
void set_paste_offer_withdrawal(std::function<void()> withdraw);

}  // namespace tolvi::dictation_history
