#include "account/stats.h"

#include "account/history/history.h"
#include "settings/paths.h"
#include "rt/clock.h"
#include "util/fs.h"
#include "util/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

namespace tolvi::stats {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// ---------------------------------------------------------------------------------------------
// Reading stats.json

// A parsed JSON value, as far as the reader needs it. Objects keep every member in written order
// (repeated keys included) so that the reader decides where a repeated key is allowed.
struct Node {
  enum class Kind { Null, Bool, Unsigned, OtherNumber, String, Array, Object, Deep };
  Kind kind = Kind::Null;
  std::uint64_t number = 0;
  std::string text;
  std::vector<std::string> keys;  // objects
  std::vector<Node> items;        // array items, or object values beside `keys`

  static Node of(Kind k, std::uint64_t n = 0, std::string t = {}) {
    Node node;
    node.kind = k;
    node.number = n;
    node.text = std::move(t);
    return node;
  }
};

// Builds the Node tree; containers nested deeper than anything stats.json holds are kept as one
// `Deep` node, so hostile nesting costs neither memory nor stack.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr std::size_t kMaxDepth = 4;

  Node root;

  bool null() override { return value(Node{}); }
  bool boolean(bool) override { return value(Node::of(Node::Kind::Bool)); }
  bool number_integer(number_integer_t) override {
    return value(Node::of(Node::Kind::OtherNumber));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value(Node::of(Node::Kind::Unsigned, v));
  }
  bool number_float(number_float_t, const string_t&) override {
    return value(Node::of(Node::Kind::OtherNumber));
  }
  bool string(string_t& s) override { return value(Node::of(Node::Kind::String, 0, std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  bool key(string_t& k) override {
    if (skipping_ == 0) pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value(Node n) {
    add(std::move(n));
    return true;
  }
  Node* add(Node n) {
    if (skipping_ > 0) return &root;  // inside a deep container: dropped
    if (open_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* parent = open_.back();
    if (parent->kind == Node::Kind::Object) parent->keys.push_back(std::move(pending_key_));
    parent->items.push_back(std::move(n));
    return &parent->items.back();
  }
  bool open(Node::Kind kind) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (open_.size() >= kMaxDepth) {
      add(Node::of(Node::Kind::Deep));
      skipping_ = 1;
      return true;
    }
    // Children are only appended to the innermost open container, so these pointers stay valid.
    open_.push_back(add(Node::of(kind)));
    return true;
  }
  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    open_.pop_back();
    return true;
  }

  std::vector<Node*> open_;
  std::string pending_key_;
  std::size_t skipping_ = 0;
};

std::optional<Node> parse_tree(std::string_view text) {
  // nlohmann skips a byte-order mark on its own; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return std::move(builder.root);
}

bool read_unsigned(const Node& n, std::uint64_t max, std::uint64_t& out) {
  if (n.kind != Node::Kind::Unsigned || n.number > max) return false;
  out = n.number;
  return true;
}

template <typename T>
bool read_field(const Node& n, T& out) {
  std::uint64_t v = 0;
  if (!read_unsigned(n, std::numeric_limits<T>::max(), v)) return false;
  out = static_cast<T>(v);
  return true;
}

// Every key of a record object may occur only once.
bool unique_keys(const Node& object) {
  std::set<std::string_view> seen;
  for (const auto& k : object.keys) {
    if (!seen.insert(k).second) return false;
  }
  return true;
}

std::optional<Day> read_day(const Node& n) {
  Day d;
  if (n.kind == Node::Kind::Array) {
    if (n.items.size() != 2) return std::nullopt;
    if (!read_field(n.items[0], d.words) || !read_field(n.items[1], d.sessions)) {
      return std::nullopt;
    }
    return d;
  }
  if (n.kind != Node::Kind::Object || !unique_keys(n)) return std::nullopt;
  bool has_words = false, has_sessions = false;
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    if (n.keys[i] == "words") {
      if (!read_field(n.items[i], d.words)) return std::nullopt;
      has_words = true;
    } else if (n.keys[i] == "sessions") {
      if (!read_field(n.items[i], d.sessions)) return std::nullopt;
      has_sessions = true;
    }
  }
  if (!has_words || !has_sessions) return std::nullopt;
  return d;
}

// `bestDay`: null gives none (the outer optional holds an empty inner one).
std::optional<std::optional<Best>> read_best(const Node& n) {
  if (n.kind == Node::Kind::Null) return std::optional<Best>{};
  Best b;
  if (n.kind == Node::Kind::Array) {
    if (n.items.size() != 2 || n.items[0].kind != Node::Kind::String) return std::nullopt;
    b.day = n.items[0].text;
    if (!read_field(n.items[1], b.words)) return std::nullopt;
    return std::optional<Best>{std::move(b)};
  }
  if (n.kind != Node::Kind::Object || !unique_keys(n)) return std::nullopt;
  bool has_day = false, has_words = false;
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    if (n.keys[i] == "day") {
      if (n.items[i].kind != Node::Kind::String) return std::nullopt;
      b.day = n.items[i].text;
      has_day = true;
    } else if (n.keys[i] == "words") {
      if (!read_field(n.items[i], b.words)) return std::nullopt;
      has_words = true;
    }
  }
  if (!has_day || !has_words) return std::nullopt;
  return std::optional<Best>{std::move(b)};
}

std::optional<std::optional<std::uint64_t>> read_first_used(const Node& n) {
  if (n.kind == Node::Kind::Null) return std::optional<std::uint64_t>{};
  std::uint64_t v = 0;
  if (!read_field(n, v)) return std::nullopt;
  return std::optional<std::uint64_t>{v};
}

bool read_days(const Node& n, std::map<std::string, Day>& out) {
  if (n.kind != Node::Kind::Object) return false;
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    auto d = read_day(n.items[i]);
    if (!d) return false;
    out[n.keys[i]] = *d;  // a day given twice keeps its last value
  }
  return true;
}

// Reads member `index` of the store's fields (in field order) into `s`.
bool read_store_field(std::size_t index, const Node& v, Store& s) {
  switch (index) {
    case 0:
      return read_days(v, s.days);
    case 1:
      return read_field(v, s.total);
    case 2:
      return read_field(v, s.active_days);
    case 3: {
      auto b = read_best(v);
      if (!b) return false;
      s.best_day = std::move(*b);
      return true;
    }
    case 4: {
      auto f = read_first_used(v);
      if (!f) return false;
      s.first_used_at = *f;
      return true;
    }
  }
  return false;
}

constexpr std::string_view kStoreKeys[] = {"days", "total", "activeDays", "bestDay", "firstUsedAt"};

// ---------------------------------------------------------------------------------------------
// Dates

std::optional<year_month_day> parse_day_key(std::string_view key) {
  // "%Y-%m-%d": a year of one to four digits, a month and a day of one or two digits.
  auto number = [&](std::size_t& pos, std::size_t max_digits, int& out) {
    std::size_t start = pos;
    out = 0;
    while (pos < key.size() && pos - start < max_digits && key[pos] >= '0' && key[pos] <= '9') {
      out = out * 10 + (key[pos] - '0');
      ++pos;
    }
    return pos > start;
  };
  std::size_t pos = 0;
  int y = 0, m = 0, d = 0;
  if (!number(pos, 4, y) || pos >= key.size() || key[pos++] != '-') return std::nullopt;
  if (!number(pos, 2, m) || pos >= key.size() || key[pos++] != '-') return std::nullopt;
  if (!number(pos, 2, d) || pos != key.size()) return std::nullopt;
  year_month_day date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                      std::chrono::day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

year_month_day add_days(year_month_day date, int n) {
  return year_month_day{sys_days{date} + days{n}};
}

template <typename T>
T saturating_add(T a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  if (sum < b || sum > max) return static_cast<T>(max);
  return static_cast<T>(sum);
}

// ---------------------------------------------------------------------------------------------
// The process-wide slots

std::mutex g_store_mutex;
std::optional<Store> g_store;  // STATS_STORE

std::mutex g_file_mutex;
std::optional<std::filesystem::path> g_file;  // STATS_FILE

// Writes of two counts never overlap on stats.json.new, and an older store never lands after a
// newer one: each count takes a sequence number under the store's lock and a write is skipped
// when a later store has already been written.
std::mutex g_write_mutex;
std::uint64_t g_next_sequence = 0;     // under g_store_mutex
std::uint64_t g_written_sequence = 0;  // under g_write_mutex

std::mutex g_sink_mutex;
ChangedSink g_sink;

void emit_changed(const std::string& payload) {
  ChangedSink sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  if (!sink) return;
  try {
    sink("stats:changed", payload);
  } catch (...) {
    // A failure to emit is ignored.
  }
}

// The best day as stats.json and the page write it: {"day", "words"}, or null.
nlohmann::ordered_json best_json(const std::optional<Best>& best) {
  if (!best) return nullptr;
  nlohmann::ordered_json b;
  b["day"] = best->day;
  b["words"] = best->words;
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string day_key(year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

year_month_day local_date(std::int64_t wall_ms) {
  std::int64_t secs = wall_ms / 1000;
  if (wall_ms % 1000 < 0) --secs;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    return year_month_day{
        std::chrono::floor<days>(std::chrono::sys_seconds{std::chrono::seconds{secs}})};
  }
  return year_month_day{std::chrono::year{tm.tm_year + 1900},
                        std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                        std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

year_month_day local_today() {
  return local_date(rt::wall_ms());
}

std::optional<Store> parse_store(std::string_view text) {
  auto root = parse_tree(text);
  if (!root) return std::nullopt;
  Store s;
  if (root->kind == Node::Kind::Array) {
    if (root->items.size() > std::size(kStoreKeys)) return std::nullopt;
    for (std::size_t i = 0; i < root->items.size(); ++i) {
      if (!read_store_field(i, root->items[i], s)) return std::nullopt;
    }
    return s;
  }
  if (root->kind != Node::Kind::Object || !unique_keys(*root)) return std::nullopt;
  for (std::size_t i = 0; i < root->keys.size(); ++i) {
    auto it = std::find(std::begin(kStoreKeys), std::end(kStoreKeys), root->keys[i]);
    if (it == std::end(kStoreKeys)) continue;
    if (!read_store_field(static_cast<std::size_t>(it - std::begin(kStoreKeys)), root->items[i],
                          s)) {
      return std::nullopt;
    }
  }
  return s;
}

std::string write_store(const Store& store) {
  nlohmann::ordered_json days = nlohmann::ordered_json::object();
  for (const auto& [key, day] : store.days) {
    nlohmann::ordered_json d;
    d["words"] = day.words;
    d["sessions"] = day.sessions;
    days[key] = std::move(d);
  }
  nlohmann::ordered_json j;
  j["days"] = std::move(days);
  j["total"] = store.total;
  j["activeDays"] = store.active_days;
  j["bestDay"] = best_json(store.best_day);
  j["firstUsedAt"] = store.first_used_at ? nlohmann::ordered_json(*store.first_used_at)
                                         : nlohmann::ordered_json(nullptr);
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void prune_days(Store& store, year_month_day today) {
  std::string today_key = day_key(today);
  year_month_day reference = today;
  if (!store.days.empty()) {
    const std::string& newest = store.days.rbegin()->first;
    if (newest > today_key) {
      if (auto date = parse_day_key(newest)) reference = *date;
    }
  }
  std::string cutoff = day_key(add_days(reference, -(kKeptDays - 1)));
  store.days.erase(store.days.begin(), store.days.lower_bound(cutoff));
}

StatsView compute_view(const Store& store, year_month_day today) {
  auto find = [&](year_month_day date) -> const Day* {
    auto it = store.days.find(day_key(date));
    return it == store.days.end() ? nullptr : &it->second;
  };
  auto words_on = [&](year_month_day date) -> std::uint64_t {
    const Day* d = find(date);
    return d ? d->words : 0;
  };
  auto active = [&](year_month_day date) {
    const Day* d = find(date);
    return d != nullptr && d->sessions != 0;
  };

  StatsView v;
  v.week.reserve(7);
  for (int i = 6; i >= 0; --i) {
    year_month_day date = add_days(today, -i);
    v.week.push_back(WeekEntry{day_key(date), words_on(date)});
    v.week_words = saturating_add(v.week_words, v.week.back().words);
  }
  for (int i = 7; i <= 13; ++i)
    v.last_week_words = saturating_add(v.last_week_words, words_on(add_days(today, -i)));

  year_month_day cursor = active(today) ? today : add_days(today, -1);
  while (active(cursor) && v.streak < std::numeric_limits<std::uint32_t>::max()) {
    ++v.streak;
    cursor = add_days(cursor, -1);
  }

  if (const Day* d = find(today)) {
    v.today = d->words;
    v.sessions_today = d->sessions;
  }
  v.total = store.total;
  v.best_day = store.best_day;
  v.active_days = store.active_days;
  v.first_used_at = store.first_used_at;
  return v;
}

nlohmann::ordered_json view_json(const StatsView& view) {
  nlohmann::ordered_json j;
  j["today"] = view.today;
  nlohmann::ordered_json week = nlohmann::ordered_json::array();
  for (const auto& e : view.week) {
    nlohmann::ordered_json d;
    d["day"] = e.day;
    d["words"] = e.words;
    week.push_back(std::move(d));
  }
  j["week"] = std::move(week);
  j["weekWords"] = view.week_words;
  j["lastWeekWords"] = view.last_week_words;
  j["total"] = view.total;
  j["streak"] = view.streak;
  j["bestDay"] = best_json(view.best_day);
  j["activeDays"] = view.active_days;
  j["sessionsToday"] = view.sessions_today;
  j["firstUsedAt"] = view.first_used_at ? nlohmann::ordered_json(*view.first_used_at)
                                        : nlohmann::ordered_json(nullptr);
  return j;
}

std::string serialize_stats_view(const StatsView& view) {
  return view_json(view).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

StatsView current_view() {
  year_month_day today = local_today();
  std::lock_guard lock(g_store_mutex);
  return compute_view(g_store ? *g_store : Store{}, today);
}

std::optional<Store> store_snapshot() {
  std::lock_guard lock(g_store_mutex);
  return g_store;
}

void load_store(std::optional<std::filesystem::path> file) {
  Store store;
  if (file) {
    if (auto bytes = util::read_file(*file)) {
      if (auto parsed = parse_store(*bytes)) store = std::move(*parsed);
    }
  }
  {
    std::lock_guard lock(g_file_mutex);
    g_file = std::move(file);
  }
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

void count_session(std::uint64_t words) {
  year_month_day today = local_today();
  StatsView view;
  std::string text;
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) g_store.emplace();
    Store& s = *g_store;
    std::int64_t now = rt::wall_ms();
    std::uint64_t now_ms = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    std::string key = day_key(today);
    auto [it, added] = s.days.try_emplace(key);
    if (added) s.active_days = saturating_add(s.active_days, 1);
    Day& d = it->second;
    d.words = saturating_add(d.words, words);
    d.sessions = saturating_add(d.sessions, 1);
    s.total = saturating_add(s.total, words);
    if (!s.first_used_at) s.first_used_at = now_ms;
    if (!s.best_day || d.words > s.best_day->words) s.best_day = Best{key, d.words};
    prune_days(s, today);
    view = compute_view(s, today);
    text = write_store(s);
    sequence = ++g_next_sequence;
  }

  std::optional<std::filesystem::path> file;
  {
    std::lock_guard lock(g_file_mutex);
    file = g_file;
  }
  if (file) {
    std::lock_guard lock(g_write_mutex);
    if (sequence > g_written_sequence) {
      if (auto r = dictation_history::write_file_atomically(*file, text); !r) {
        util::log("[stats] the counts could not be written: {}", r.error());
      } else {
        g_written_sequence = sequence;
      }
    }
  }

  emit_changed(serialize_stats_view(view));
}

void set_changed_sink(ChangedSink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
}

std::expected<nlohmann::ordered_json, std::string> stats_get() {
  try {
    return view_json(current_view());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tolvi::stats

namespace tolvi::lib {
void load_stats() {
  stats::load_store(config_file_path("stats.json"));
}
}  // namespace tolvi::lib
