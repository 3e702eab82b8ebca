// The kept history's file cycle: read, open, change, prune, seal and write back, all under one
// process-wide lock.

#include "account/history/history.h"

#include "account/org_config.h"
#include "settings/paths.h"
#include "rt/clock.h"
#include "settings/store.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/unicode.h"

#include <mutex>
#include <system_error>

namespace tolvi::dictation_history {
namespace {

// HISTORY_LOCK: held from before the file is read until after it is written or deleted, the key
// look-up included. It guards no data of its own.
std::mutex& history_lock() {
  static std::mutex m;
  return m;
}

std::mutex g_hooks_mutex;
std::function<void()> g_withdraw_paste_offer;

std::vector<Entry> load_entries(const std::filesystem::path& path, const HistoryKey& key) {
  auto bytes = util::read_file(path);
  if (!bytes) return {};
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  return read_history(key, data).entries;
}

// As the writer does, a link in the file's place stays: the file it leads to, which holds the
// dictations, is the one deleted, and the next write makes it again behind the link.
void remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(util::link_target(path), ec);  // a failed deletion is ignored
}

void store_entries(const std::filesystem::path& path, const HistoryKey& key,
                   std::vector<Entry> entries) {
  if (entries.empty()) {
    remove_file(path);
    return;
  }
  auto sealed = write_history(key, History{std::move(entries)});
  if (!sealed) return;  // nothing written, nothing logged
  std::string_view bytes(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  if (auto written = write_file_atomically(path, bytes); !written) {
    util::log("[history] the kept dictations could not be written: {}", written.error());
  }
}

// One read-change-write cycle. `change` edits the list (pruning included) given the clock, and
// gives the answer; `empty` is the answer when there is no path or no key. The clock is read once
// the file is: read before, a keep written meanwhile (by this process or another) would be dated
// in the future and pruned. `given`: a key already read, else it is looked up.
template <typename Answer, typename Change>
Answer with_history(Answer empty, Change&& change, const HistoryKey* given = nullptr) {
  std::lock_guard lock(history_lock());
  auto path = history_path();
  if (!path) return empty;
  auto key = given ? std::optional<HistoryKey>(*given) : history_key();
  if (!key) return empty;
  std::vector<Entry> entries = load_entries(*path, *key);
  const std::vector<Entry> loaded = entries;
  const std::uint64_t now = now_ms();
  Answer answer = std::forward<Change>(change)(entries, now);
  if (entries != loaded) store_entries(*path, *key, std::move(entries));
  return answer;
}

}  // namespace

void set_paste_offer_withdrawal(std::function<void()> withdraw) {
  std::lock_guard lock(g_hooks_mutex);
  g_withdraw_paste_offer = std::move(withdraw);
}

bool history_allowed() {
  if (!settings_window::settings_snapshot().history) return false;
  // Never cached: the latest fetched configuration, or a sign-out, decides the next call.
  auto org = assist::org_config();
  if (!org) return true;
  return org->dictationHistory.value_or(true);
}

std::uint64_t now_ms() {
  std::int64_t ms = rt::wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::filesystem::path> history_path() {
  auto dir = lib::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "dictation-history.bin";
}

History read_history(const HistoryKey& key, std::span<const std::uint8_t> sealed) {
  auto plain = open_sealed(key, sealed);
  if (!plain) return {};
  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  return parse_history_json(text).value_or(History{});
}

std::optional<std::vector<std::uint8_t>> write_history(const HistoryKey& key,
                                                       const History& history) {
  const std::string text = history_json(history);
  return seal(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {
// `historyDays` is read afresh, under the lock.
void prune_list(std::vector<Entry>& entries, std::uint64_t reference_ms) {
  prune_entries(entries, reference_ms, settings_window::settings_snapshot().historyDays);
}
}  // namespace

void prune_history(History& history, std::uint64_t reference_ms) {
  prune_list(history.entries, reference_ms);
}

namespace {
void keep_words(std::string_view words, const HistoryKey* key) {
  if (!history_allowed()) {
    clear_history();
    return;
  }
  with_history(
      0,
      [&](std::vector<Entry>& entries, std::uint64_t now) {
        std::string_view trimmed = util::trim_white_space(words);
        if (trimmed.empty()) return 0;
        std::uint64_t at = now;
        if (!entries.empty() && entries.back().at + 1 > at) at = entries.back().at + 1;
        entries.push_back(Entry{std::string(trimmed), at});
        prune_list(entries, at);
        return 0;
      },
      key);
}
}  // namespace

void keep_dictation(std::string_view words) {
  keep_words(words, nullptr);
}

void keep_dictation(std::string_view words, const HistoryKey& key) {
  keep_words(words, &key);
}

std::optional<std::string> latest_text() {
  if (!history_allowed()) {
    clear_history();
    return std::nullopt;
  }
  return with_history(
      std::optional<std::string>{},
      [](std::vector<Entry>& entries, std::uint64_t now) -> std::optional<std::string> {
        prune_list(entries, now);
        if (entries.empty()) return std::nullopt;
        return entries.back().text;
      });
}

std::size_t delete_entry(std::uint64_t at) {
  if (!history_allowed()) return 0;
  return with_history(std::size_t{0}, [&](std::vector<Entry>& entries, std::uint64_t now) {
    prune_list(entries, now);
    std::erase_if(entries, [&](const Entry& e) { return e.at == at; });
    return entries.size();
  });
}

HistoryPage page_entries(std::uint32_t limit, std::optional<std::uint64_t> before,
                         std::optional<std::string> query) {
  if (!history_allowed()) return {};
  return with_history(HistoryPage{}, [&](std::vector<Entry>& entries, std::uint64_t now) {
    prune_list(entries, now);
    std::optional<std::string_view> q;
    if (query) q = *query;
    return page_of(entries, limit, before, q);
  });
}

std::size_t count_entries() {
  if (!history_allowed()) return 0;
  return with_history(std::size_t{0}, [&](std::vector<Entry>& entries, std::uint64_t now) {
    prune_list(entries, now);
    return entries.size();
  });
}

void clear_history() {
  std::lock_guard lock(history_lock());
  if (auto path = history_path()) remove_file(*path);
}

std::expected<nlohmann::ordered_json, std::string> settings_clear_history() {
  clear_history();
  return nlohmann::json(nullptr);
}

std::expected<nlohmann::ordered_json, std::string> history_clear() {
  return settings_clear_history();
}

std::expected<nlohmann::ordered_json, std::string> dictation_clear_history() {
  clear_history();
  std::function<void()> withdraw;
  {
    std::lock_guard lock(g_hooks_mutex);
    withdraw = g_withdraw_paste_offer;
  }
  if (withdraw) withdraw();
  return nlohmann::json(nullptr);
}

}  // namespace tolvi::dictation_history
