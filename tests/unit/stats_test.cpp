#include "account/stats.h"

#include "rt/clock.h"
#include "support/lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace stats = tolvi::stats;
using std::chrono::year_month_day;

// Central European time with its summer time rules, independent of the machine's zone files.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

std::int64_t local_ms(int y, int mo, int d, int h = 12, int mi = 0, int s = 0, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000 + ms;
}

year_month_day ymd(int y, int m, int d) {
  return year_month_day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                        std::chrono::day{static_cast<unsigned>(d)}};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", kZone, 1);
    tzset();
    dir_ = fs::temp_directory_path() /
           ("tolvi-stats-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "config" / "stats.json";
    stats::set_changed_sink([this](std::string_view event, const std::string& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(event), payload);
    });
  }
  void TearDown() override {
    tolvi::rt::testing::set_wall_offset_ms(0);
    fs::remove_all(dir_);
  }

  // Sets the program's wall clock to `ms`.
  static void set_now(std::int64_t ms) {
    tolvi::rt::testing::set_wall_offset_ms(0);
    tolvi::rt::testing::set_wall_offset_ms(ms - tolvi::rt::wall_ms());
  }

  void count_at(std::int64_t ms, std::uint64_t words) {
    set_now(ms);
    stats::count_session(words);
  }

  stats::Store stored() {
    auto s = stats::parse_store(read_file(file_));
    EXPECT_TRUE(s.has_value()) << read_file(file_);
    return s.value_or(stats::Store{});
  }

  fs::path dir_;
  fs::path file_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(StatsTest, FirstCountsOfADayBuildStoreFileViewAndEvent) {
  stats::load_store(file_);  // missing file: the empty store
  const std::int64_t at = local_ms(2025, 3, 7, 9, 30);
  count_at(at, 12);

  stats::Store s = stats::store_snapshot().value();
  EXPECT_EQ(s.days.size(), 1u);
  EXPECT_EQ(s.days.at("2025-03-07"), (stats::Day{12, 1}));
  EXPECT_EQ(s.total, 12u);
  EXPECT_EQ(s.active_days, 1u);
  EXPECT_EQ(s.best_day, (stats::Best{"2025-03-07", 12}));
  ASSERT_TRUE(s.first_used_at.has_value());
  EXPECT_NEAR(static_cast<double>(*s.first_used_at), static_cast<double>(at), 1000.0);

  EXPECT_EQ(read_file(file_),
            "{\n"
            "  \"days\": {\n"
            "    \"2025-03-07\": {\n"
            "      \"words\": 12,\n"
            "      \"sessions\": 1\n"
            "    }\n"
            "  },\n"
            "  \"total\": 12,\n"
            "  \"activeDays\": 1,\n"
            "  \"bestDay\": {\n"
            "    \"day\": \"2025-03-07\",\n"
            "    \"words\": 12\n"
            "  },\n"
            "  \"firstUsedAt\": " +
                std::to_string(*s.first_used_at) + "\n}");

  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "stats:changed");
  EXPECT_EQ(events_[0].second,
            "{\"today\":12,\"week\":[{\"day\":\"2025-03-01\",\"words\":0},"
            "{\"day\":\"2025-03-02\",\"words\":0},{\"day\":\"2025-03-03\",\"words\":0},"
            "{\"day\":\"2025-03-04\",\"words\":0},{\"day\":\"2025-03-05\",\"words\":0},"
            "{\"day\":\"2025-03-06\",\"words\":0},{\"day\":\"2025-03-07\",\"words\":12}],"
            "\"weekWords\":12,\"lastWeekWords\":0,\"total\":12,\"streak\":1,"
            "\"bestDay\":{\"day\":\"2025-03-07\",\"words\":12},\"activeDays\":1,"
            "\"sessionsToday\":1,\"firstUsedAt\":" +
                std::to_string(*s.first_used_at) + "}");
  // stats_get answers the same view, members in the same order.
  EXPECT_EQ(stats::stats_get().value().dump(), events_[0].second);

  // A second count the same day adds to that day; the first use stays.
  count_at(local_ms(2025, 3, 7, 18), 5);
  s = stored();
  EXPECT_EQ(s.days.at("2025-03-07"), (stats::Day{17, 2}));
  EXPECT_EQ(s.total, 17u);
  EXPECT_EQ(s.active_days, 1u);
  EXPECT_EQ(s.best_day, (stats::Best{"2025-03-07", 17}));
  EXPECT_EQ(s.first_used_at, stats::store_snapshot()->first_used_at);
  EXPECT_NEAR(static_cast<double>(*s.first_used_at), static_cast<double>(at), 1000.0);
  EXPECT_EQ(s, stats::store_snapshot().value());
}

TEST_F(StatsTest, CountsFallOnTheLocalDayAcrossMidnightAndGaps) {
  stats::load_store(file_);
  count_at(local_ms(2025, 6, 9, 23, 59, 59, 900), 4);  // summer time, UTC+2
  count_at(local_ms(2025, 6, 10, 0, 0, 0, 100), 6);
  stats::Store s = stored();
  EXPECT_EQ(s.days.at("2025-06-09"), (stats::Day{4, 1}));
  EXPECT_EQ(s.days.at("2025-06-10"), (stats::Day{6, 1}));
  EXPECT_EQ(s.active_days, 2u);
  EXPECT_EQ(stats::current_view().streak, 2u);

  // Three quiet days, then a count: the streak starts again.
  count_at(local_ms(2025, 6, 14, 8), 3);
  auto v = stats::current_view();
  EXPECT_EQ(v.streak, 1u);
  EXPECT_EQ(v.today, 3u);
  EXPECT_EQ(v.week_words, 13u);
  EXPECT_EQ(stored().active_days, 3u);

  // The view a week later: this week empty, the week before holds all of it.
  set_now(local_ms(2025, 6, 21, 12));
  v = stats::current_view();
  EXPECT_EQ(v.week_words, 0u);
  EXPECT_EQ(v.last_week_words, 13u);
  EXPECT_EQ(v.streak, 0u);
  EXPECT_EQ(v.today, 0u);
  EXPECT_EQ(v.week.front().day, "2025-06-15");
  EXPECT_EQ(v.week.back().day, "2025-06-21");
}

TEST_F(StatsTest, BestDayMovesOnlyOnAStrictlyGreaterCount) {
  stats::load_store(file_);
  count_at(local_ms(2025, 1, 10), 10);
  count_at(local_ms(2025, 1, 11), 10);  // equal: the earlier day stays
  EXPECT_EQ(stored().best_day, (stats::Best{"2025-01-10", 10}));
  count_at(local_ms(2025, 1, 11, 13), 1);  // one more word
  EXPECT_EQ(stored().best_day, (stats::Best{"2025-01-11", 11}));
  count_at(local_ms(2025, 1, 12), 11);
  EXPECT_EQ(stored().best_day, (stats::Best{"2025-01-11", 11}));
}

TEST(StatsView, StreakCountsFromTodayOrYesterday) {
  auto store_with = [](std::vector<std::pair<std::string, stats::Day>> days) {
    stats::Store s;
    for (auto& [k, d] : days) s.days[k] = d;
    return s;
  };
  const auto today = ymd(2025, 3, 7);
  struct Case {
    const char* name;
    stats::Store store;
    std::uint32_t streak;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"today only", store_with({{"2025-03-07", {5, 1}}}), 1},
      {"two days before today", store_with({{"2025-03-05", {1, 1}}, {"2025-03-06", {1, 1}}}), 2},
      {"nothing yesterday", store_with({{"2025-03-04", {1, 1}}, {"2025-03-05", {1, 1}}}), 0},
      {"across a month",
       store_with({{"2025-02-28", {1, 1}},
                   {"2025-03-01", {1, 1}},
                   {"2025-03-02", {1, 1}},
                   {"2025-03-03", {1, 1}},
                   {"2025-03-04", {1, 1}},
                   {"2025-03-05", {1, 1}},
                   {"2025-03-06", {1, 1}},
                   {"2025-03-07", {1, 1}}}),
       8},
      {"a day without sessions breaks it",
       store_with({{"2025-03-05", {1, 1}}, {"2025-03-06", {9, 0}}, {"2025-03-07", {1, 1}}}), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stats::compute_view(c.store, today).streak, c.streak) << c.name;
  }

  // Words of a day without sessions still count in the figures.
  stats::Store s = store_with({{"2025-03-07", {9, 0}},
                               {"2025-03-02", {4, 2}},
                               {"2025-02-28", {7, 1}},
                               {"2025-02-22", {100, 1}},
                               {"2025-02-21", {1000, 1}}});
  auto v = stats::compute_view(s, today);
  EXPECT_EQ(v.today, 9u);
  EXPECT_EQ(v.sessions_today, 0u);
  EXPECT_EQ(v.week_words, 13u);
  EXPECT_EQ(v.last_week_words, 107u);  // 2025-02-22 to 2025-02-28
  EXPECT_EQ(v.streak, 0u);
  ASSERT_EQ(v.week.size(), 7u);
  EXPECT_EQ(v.week[0], (stats::WeekEntry{"2025-03-01", 0}));
  EXPECT_EQ(v.week[1], (stats::WeekEntry{"2025-03-02", 4}));
}

TEST_F(StatsTest, KeepsNinetyDaysAndNeverReducesTheRunningFigures) {
  stats::load_store(file_);
  const std::int64_t first = local_ms(2025, 1, 1, 12);
  const int kCounts = 92;
  for (int i = 0; i < kCounts; ++i) count_at(first + std::int64_t{i} * 86'400'000, 2);
  // Last count on 2025-04-02 (D): D-89 = 2025-01-03 stays, D-90 = 2025-01-02 is gone.
  stats::Store s = stored();
  EXPECT_EQ(s.days.size(), 90u);
  EXPECT_EQ(s.days.begin()->first, "2025-01-03");
  EXPECT_EQ(s.days.rbegin()->first, "2025-04-02");
  EXPECT_EQ(s.total, 2u * kCounts);
  EXPECT_EQ(s.active_days, static_cast<std::uint32_t>(kCounts));
  EXPECT_EQ(s.best_day, (stats::Best{"2025-01-01", 2}));  // gone from the map, still the best
  EXPECT_EQ(stats::current_view().streak, 90u);
}

TEST_F(StatsTest, AClockSetBackKeepsTheWindowAtTheNewestDay) {
  stats::load_store(file_);
  count_at(local_ms(2025, 5, 1), 1);   // N - 89: at the window's edge
  count_at(local_ms(2025, 7, 29), 1);  // N
  // Set back 30 days: today's entry is made and kept, nothing else is dropped.
  count_at(local_ms(2025, 6, 29), 1);
  stats::Store s = stored();
  EXPECT_EQ(s.days.size(), 3u);
  EXPECT_TRUE(s.days.contains("2025-05-01"));
  EXPECT_TRUE(s.days.contains("2025-06-29"));
  EXPECT_TRUE(s.days.contains("2025-07-29"));

  // Set back more than 89 days: the count lands in the running figures only, every time.
  count_at(local_ms(2025, 4, 1), 5);
  count_at(local_ms(2025, 4, 1, 13), 5);
  s = stored();
  EXPECT_FALSE(s.days.contains("2025-04-01"));
  EXPECT_EQ(s.days.size(), 3u);
  EXPECT_EQ(s.total, 13u);
  EXPECT_EQ(s.active_days, 5u);
  EXPECT_EQ(s.best_day, (stats::Best{"2025-04-01", 5}));
  auto v = stats::current_view();
  EXPECT_EQ(v.today, 0u);
  EXPECT_EQ(v.sessions_today, 0u);
}

TEST(StatsPrune, KeysThatAreNotDatesNeitherAnchorNorSurviveTheCutoff) {
  stats::Store s;
  s.days["2025-03-07"] = {1, 1};
  s.days["2024-12-01"] = {1, 1};  // before the cutoff 2024-12-08
  s.days["2024-12-08"] = {1, 1};  // the cutoff itself stays
  s.days["abc"] = {1, 1};         // sorts after today, never a date
  s.days["1999-xx"] = {1, 1};     // malformed, before the cutoff
  stats::prune_days(s, ymd(2025, 3, 7));
  std::vector<std::string> keys;
  for (const auto& [k, d] : s.days) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"2024-12-08", "2025-03-07", "abc"}));

  // A stored date after today anchors the window there.
  stats::Store ahead;
  ahead.days["2025-06-30"] = {1, 1};
  ahead.days["2025-04-02"] = {1, 1};  // 2025-06-30 minus 89 days
  ahead.days["2025-04-01"] = {1, 1};
  stats::prune_days(ahead, ymd(2025, 3, 7));
  EXPECT_EQ(ahead.days.size(), 2u);
  EXPECT_FALSE(ahead.days.contains("2025-04-01"));
}

TEST(StatsReader, FixtureTable) {
  struct Case {
    const char* name;
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"every field", R"({"days":{"2025-03-07":{"words":12,"sessions":1}},"total":12,
        "activeDays":1,"bestDay":{"day":"2025-03-07","words":12},"firstUsedAt":1741336200000})",
       true},
      {"keys in any order, white space around", " \r\n\t{\"total\" : 3 , \"days\" : {} }\n ", true},
      {"unknown keys everywhere", R"({"x":[1,{"y":null}],"days":{"d":{"words":1,"sessions":1,
        "mood":"good"}},"bestDay":{"day":"d","words":1,"z":-4.5}})",
       true},
      {"nulls for the optional fields", R"({"bestDay":null,"firstUsedAt":null})", true},
      {"a day key given twice",
       R"({"days":{"a":{"words":1,"sessions":1},"a":{"words":2,"sessions":2}}})", true},
      {"store as an array", R"([{"a":[3,1]},3,1,["a",3],5])", true},
      {"store array with trailing values left out", "[{},7]", true},
      {"largest counts", R"({"total":18446744073709551615,"activeDays":4294967295,
        "days":{"a":{"words":18446744073709551615,"sessions":4294967295}}})",
       true},
      {"deep nesting in an unknown key", R"({"x":[[[[[[[[[[1]]]]]]]]]]})", true},
      {"not JSON", "days", false},
      {"empty text", "", false},
      {"trailing text", "{} x", false},
      {"two values", "{}{}", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"not an object", "7", false},
      {"null store", "null", false},
      {"repeated store key", R"({"total":1,"total":2})", false},
      {"repeated key in a day", R"({"days":{"a":{"words":1,"words":1,"sessions":1}}})", false},
      {"day without sessions", R"({"days":{"a":{"words":1}}})", false},
      {"day without words", R"({"days":{"a":{"sessions":1}}})", false},
      {"bestDay without words", R"({"bestDay":{"day":"a"}})", false},
      {"bestDay without day", R"({"bestDay":{"words":1}})", false},
      {"bestDay day not text", R"({"bestDay":{"day":5,"words":1}})", false},
      {"negative number", R"({"total":-1})", false},
      {"fraction", R"({"total":1.0})", false},
      {"exponent", R"({"total":1e3})", false},
      {"number as text", R"({"total":"1"})", false},
      {"null total", R"({"total":null})", false},
      {"null days", R"({"days":null})", false},
      {"total beyond 64 bits", R"({"total":18446744073709551616})", false},
      {"activeDays beyond 32 bits", R"({"activeDays":4294967296})", false},
      {"sessions beyond 32 bits", R"({"days":{"a":{"words":1,"sessions":4294967296}}})", false},
      {"day array too short", R"({"days":{"a":[1]}})", false},
      {"day array too long", R"({"days":{"a":[1,1,1]}})", false},
      {"store array too long", "[{},0,0,null,null,1]", false},
      {"days as an array", R"({"days":[]})", false},
      {"comment", "{/* x */}", false},
      {"invalid UTF-8 in a key", "{\"days\":{\"\xFF\":{\"words\":1,\"sessions\":1}}}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stats::parse_store(c.text).has_value(), c.readable) << c.name;
  }

  auto s = stats::parse_store(R"([{"a":[3,1]},3,1,["a",3],5])").value();
  EXPECT_EQ(s.days.at("a"), (stats::Day{3, 1}));
  EXPECT_EQ(s.best_day, (stats::Best{"a", 3}));
  EXPECT_EQ(s.first_used_at, 5u);
  s = stats::parse_store("[{},7]").value();
  EXPECT_EQ(s.total, 7u);
  EXPECT_EQ(s.active_days, 0u);
  EXPECT_FALSE(s.best_day.has_value());
  s = stats::parse_store(R"({"days":{"a":{"words":1,"sessions":1},"a":{"words":2,"sessions":2}}})")
          .value();
  EXPECT_EQ(s.days.at("a"), (stats::Day{2, 2}));

  // What the writer makes, the reader reads back.
  stats::Store full;
  full.days["2025-03-06"] = {4, 2};
  full.days["2025-03-07"] = {18446744073709551615u, 4294967295u};
  full.total = 99;
  full.active_days = 2;
  full.best_day = stats::Best{"2025-03-07", 18};
  full.first_used_at = 1741336200000;
  EXPECT_EQ(stats::parse_store(stats::write_store(full)), full);
  EXPECT_EQ(stats::write_store(stats::Store{}),
            "{\n  \"days\": {},\n  \"total\": 0,\n  \"activeDays\": 0,\n  \"bestDay\": null,\n"
            "  \"firstUsedAt\": null\n}");
}

TEST_F(StatsTest, AnUnreadableFileGivesTheEmptyStoreAndIsReplacedByTheFirstCount) {
  fs::create_directories(file_.parent_path());
  const std::string bad =
      R"({"days":{"2025-03-01":{"words":50,"sessions":3}},"total":50,"activeDays":1,)"
      R"("bestDay":{"day":"2025-03-01"},"firstUsedAt":1})";
  std::ofstream(file_) << bad;
  stats::load_store(file_);
  EXPECT_EQ(stats::store_snapshot().value(), stats::Store{});
  EXPECT_EQ(read_file(file_), bad);  // left as it was until the first count
  count_at(local_ms(2025, 3, 7), 2);
  stats::Store s = stored();
  EXPECT_EQ(s.total, 2u);
  EXPECT_EQ(s.days.size(), 1u);
}

TEST_F(StatsTest, LoadedDaysStayUntilTheFirstCount) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << R"({"days":{"2020-01-01":{"words":5,"sessions":1}},"total":5,)"
                          R"("activeDays":1,"bestDay":{"day":"2020-01-01","words":5},)"
                          R"("firstUsedAt":1577880000000})";
  stats::load_store(file_);
  EXPECT_TRUE(stats::store_snapshot()->days.contains("2020-01-01"));
  count_at(local_ms(2025, 3, 7), 3);
  stats::Store s = stored();
  EXPECT_FALSE(s.days.contains("2020-01-01"));
  EXPECT_EQ(s.total, 8u);
  EXPECT_EQ(s.active_days, 2u);
  EXPECT_EQ(s.first_used_at, 1577880000000u);
  EXPECT_EQ(s.best_day, (stats::Best{"2020-01-01", 5}));
}

TEST_F(StatsTest, WithoutAConfigFolderCountsStayInMemory) {
  stats::load_store(std::nullopt);
  count_at(local_ms(2025, 3, 7), 4);
  EXPECT_EQ(stats::current_view().today, 4u);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir_));
  // Before loading, the view is an empty store's.
}

TEST(StatsViewEmpty, BeforeLoadingTheViewIsAnEmptyStores) {
  auto v = stats::current_view();
  EXPECT_EQ(v.week.size(), 7u);
  EXPECT_EQ(v.total, 0u);
  EXPECT_FALSE(v.best_day.has_value());
  EXPECT_FALSE(v.first_used_at.has_value());
  EXPECT_EQ(stats::stats_get().value()["bestDay"], nullptr);
}

TEST_F(StatsTest, AFailedWriteIsLoggedAndTheCountStillCounts) {
  // The config "folder" is a file: neither the folder nor stats.json.new can be made.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "config") << "x";
  tolvi::testing::LogCapture log;
  stats::load_store(file_);
  count_at(local_ms(2025, 3, 7), 4);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[stats] the counts could not be written: ")) << lines[0];
  EXPECT_EQ(stats::current_view().today, 4u);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(StatsTest, ConcurrentCountsLeaveAConsistentFile) {
  stats::load_store(file_);
  set_now(local_ms(2025, 3, 7));
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) stats::count_session(static_cast<std::uint64_t>(t + 1));
    });
  }
  for (auto& th : threads) th.join();
  const std::uint64_t words = kEach * (kThreads * (kThreads + 1) / 2);
  stats::Store s = stored();
  EXPECT_EQ(s, stats::store_snapshot().value());  // the newest store landed last
  EXPECT_EQ(s.total, words);
  EXPECT_EQ(s.days.at("2025-03-07"), (stats::Day{words, kThreads * kEach}));
  EXPECT_EQ(s.active_days, 1u);
  EXPECT_FALSE(fs::exists(file_.string() + ".new"));
  EXPECT_EQ(events_.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(StatsDates, DayKeysAndLocalDates) {
  setenv("TZ", kZone, 1);
  tzset();
  EXPECT_EQ(stats::day_key(ymd(2025, 3, 7)), "2025-03-07");
  EXPECT_EQ(stats::day_key(ymd(987, 12, 31)), "0987-12-31");
  // 2025-03-30 00:30 UTC is 01:30 CET on the 30th; 2025-03-29 23:30 UTC is 00:30 on the 30th.
  EXPECT_EQ(stats::day_key(stats::local_date(1743294600000)), "2025-03-30");
  EXPECT_EQ(stats::day_key(stats::local_date(1743291000000)), "2025-03-30");
  EXPECT_EQ(stats::day_key(stats::local_date(1743286500000)), "2025-03-29");
}

}  // namespace
