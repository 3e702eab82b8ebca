// The organisation configuration fetch and the device events against the fake service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "account/history/history.h"
#include "account/org_config.h"
#include "account/secure_store.h"
#include "build_config.h"
#include "util/call_trace.h"
#include "windows/account_commands.h"
#include "fake/fake_brov.h"
#include "account/token_override.h"
#include "net/service.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/lines.h"
#include "support/program_clock.h"
#include "unit/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tolvi::fake::Answer;
using tolvi::fake::ScopedFakeBrov;
namespace assist = tolvi::assist;
namespace call_trace = tolvi::call_trace;
namespace rt = tolvi::rt;

constexpr const char* kConfigPath = "/api/v1/me/devices/assist-config";
constexpr const char* kEventsPath = "/api/v1/me/devices/assist-events";

Answer config_answer(std::string body, std::optional<std::string> etag) {
  Answer a = Answer::json(200, std::move(body));
  if (etag) a.headers = {{"etag", *etag}};
  return a;
}

class Assist : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("HOME");
    tolvi::lib::set_token_override("tok-1");
    assist::set_assist_app({nullptr, brov_.base_url()});
    call_trace::testing::clear();
  }
  void fetch() { rt::block_on(assist::fetch_assist_config(nullptr, brov_.base_url() + "/")); }
  std::vector<tolvi::fake::RecordedRequest> config_requests() {
    return brov_.requests_to("GET", kConfigPath);
  }

  ScopedFakeBrov brov_;
};

TEST_F(Assist, EtagAnd304) {
  const std::string body = R"({"language":"de","hotkeysLocked":true})";
  brov_.answer_once("GET", kConfigPath, config_answer(body, "\"v1\""));
  fetch();
  ASSERT_EQ(config_requests().size(), 1u);
  EXPECT_EQ(config_requests()[0].header("authorization"), "Bearer tok-1");
  EXPECT_FALSE(config_requests()[0].header("if-none-match"));
  ASSERT_TRUE(assist::org_config());
  EXPECT_EQ(assist::org_config()->language, "de");
  EXPECT_EQ(call_trace::testing::notes(),
            (std::vector<std::string>{"refresh_bindings", "tray_changed"}));

  struct Step {
    Answer answer;
    std::optional<std::string> sent_etag;  // if-none-match of this request
    std::optional<std::string> kept_etag;  // after it
    std::optional<std::string> language;   // after it
    bool refreshed;
  };
  Answer not_modified;
  not_modified.status = 304;
  not_modified.content_type.clear();
  const Step steps[] = {
      {not_modified, "\"v1\"", "\"v1\"", "de", false},
      {Answer::json(500, body), "\"v1\"", "\"v1\"", "de", false},
      {config_answer(R"({"language":"de","language":"fr"})", "\"v9\""), "\"v1\"", "\"v1\"", "de",
       false},
      {config_answer(R"({"dictation":{"on":false}})", "\"v9\""), "\"v1\"", "\"v1\"", "de", false},
      // The same configuration under a new etag: kept, nothing refreshed.
      {config_answer(body, "\"v2\""), "\"v1\"", "\"v2\"", "de", false},
      // An etag with a byte above 0x7E: the configuration is kept, the etag is none.
      {config_answer(R"({"language":"fr"})", "\"caf\xc3\xa9\""), "\"v2\"", std::nullopt, "fr",
       true},
      {config_answer(R"({"language":"fr"})", std::nullopt), std::nullopt, std::nullopt, "fr",
       false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    call_trace::testing::clear();
    brov_.answer_once("GET", kConfigPath, s.answer);
    fetch();
    const auto requests = config_requests();
    ASSERT_EQ(requests.size(), i + 2);
    EXPECT_EQ(requests.back().header("if-none-match"), s.sent_etag) << "step " << i;
    EXPECT_EQ(assist::lock_org_config()->etag, s.kept_etag) << "step " << i;
    ASSERT_TRUE(assist::org_config()) << "step " << i;
    EXPECT_EQ(assist::org_config()->language, s.language) << "step " << i;
    EXPECT_EQ(call_trace::testing::notes().size(), s.refreshed ? 2u : 0u) << "step " << i;
  }
}

TEST_F(Assist, SignOutClearsAndTheNextFetchSendsNoEtag) {
  fetch();  // the fake's default answer carries an etag
  ASSERT_TRUE(assist::lock_org_config()->etag);
  assist::clear_org_config();
  EXPECT_FALSE(assist::org_config());
  fetch();
  EXPECT_FALSE(config_requests().back().header("if-none-match"));
  EXPECT_TRUE(assist::org_config());
}

TEST_F(Assist, AnAnswerArrivingAfterSignOutIsNotKept) {
  brov_.answer_once("GET", kConfigPath, Answer::delayed(500ms, config_answer("{}", "\"v1\"")));
  auto done = rt::spawn_future(assist::fetch_assist_config(nullptr, brov_.base_url()));
  ASSERT_TRUE(brov_.wait_for_request("GET", kConfigPath, 10s));
  assist::clear_org_config();
  done.get();
  EXPECT_FALSE(assist::org_config());
  EXPECT_FALSE(assist::lock_org_config()->etag);
  EXPECT_TRUE(call_trace::testing::notes().empty());
}

// The organisation's history switch as the program meets it: each configuration the service
// sends (or keeps with a 304) decides whether a dictation is kept; sign-out hands the decision
// back to the user's setting.
TEST_F(Assist, TheFetchedHistorySwitchDecidesWhatIsKept) {
  namespace dh = tolvi::dictation_history;
  tolvi::testing::TempDir home;
  // This computer's history key lies in the secure store's file.
  tolvi::testing::home_without_session_bus(home.path());
  ASSERT_TRUE(tolvi::auth::keychain_write(tolvi::build::kAppIdentifier, dh::kHistoryKeyAccount,
                                          std::string(43, 'A') + "="));
  const auto file = dh::history_path();
  ASSERT_TRUE(file);
  auto fetched = [&](Answer answer) {
    return [this, answer] {
      brov_.answer_once("GET", kConfigPath, answer);
      fetch();
    };
  };
  Answer not_modified;
  not_modified.status = 304;
  not_modified.content_type.clear();
  struct Step {
    const char* what;
    std::function<void()> happen;
    bool kept;
  };
  const Step steps[] = {
      {"no configuration yet", [] {}, true},
      {"history off", fetched(config_answer(R"({"dictationHistory":false})", "\"h1\"")), false},
      {"304 keeps it off", fetched(not_modified), false},
      {"null leaves it to the user", fetched(config_answer(R"({"dictationHistory":null})", {})),
       true},
      {"off again", fetched(config_answer(R"({"dictationHistory":false,"language":"de"})", {})),
       false},
      {"signed out", [] { ASSERT_TRUE(tolvi::settings_window::settings_sign_out(nullptr)); }, true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    s.happen();
    const std::string words = "words " + std::to_string(i);
    dh::keep_dictation(words);
    EXPECT_EQ(std::filesystem::exists(*file), s.kept) << s.what;
    EXPECT_EQ(dh::latest_text(), s.kept ? std::optional(words) : std::nullopt) << s.what;
  }
  EXPECT_EQ(config_requests().size(), 4u);
}

TEST_F(Assist, EventsGoInBatchesOfTwenty) {
  for (int i = 0; i < 19; ++i) assist::record_device_event("dictation.started", {});
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(brov_.requests_to("POST", kEventsPath).empty());
  assist::record_device_event("dictation.finished",
                              {{"durationMs", 1200}, {"chars", 5}, {"stage", "typed"}});
  auto sent = brov_.wait_for_request("POST", kEventsPath, 10s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent->header("content-type"), "application/json");
  auto body = nlohmann::json::parse(sent->body);
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["events"].size(), 20u);
  EXPECT_EQ(body["events"][0], (nlohmann::json{{"event", "dictation.started"}}));
  EXPECT_EQ(body["events"][19].dump(),
            R"({"chars":5,"durationMs":1200,"event":"dictation.finished"})");
  EXPECT_EQ(assist::queued_events(), 0u);
}

TEST_F(Assist, FlushesTakeOldestFirstNeverTwiceAndDropOnFailure) {
  brov_.answer("POST", kEventsPath, Answer::json(500, "{}"));
  // A recording that leaves 20 or more queued starts a flush; each takes up to 20 of the oldest.
  for (int i = 0; i < 45; ++i) assist::record_device_event("e", {{"chars", i}});
  auto sent_batches = [&] {
    std::vector<std::vector<int>> batches;
    for (const auto& r : brov_.requests_to("POST", kEventsPath)) {
      std::vector<int> batch;
      const auto body = nlohmann::json::parse(r.body);
      for (const auto& e : body["events"]) batch.push_back(e["chars"].get<int>());
      batches.push_back(batch);
    }
    return batches;
  };
  auto sent_count = [&] {
    std::size_t n = 0;
    for (const auto& b : sent_batches()) n += b.size();
    return n;
  };
  // The last recording that left 20 or more queued started a flush after it: once the flushes
  // are done, fewer than 20 are left and every other event was sent once.
  auto settled = [&] {
    return assist::queued_events() < 20 && sent_count() + assist::queued_events() == 45;
  };
  for (int i = 0; i < 200 && !settled(); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);  // a 500 is not retried
  ASSERT_TRUE(settled());
  // The loop's flush takes what is left.
  rt::block_on(assist::flush_device_events());
  EXPECT_EQ(assist::queued_events(), 0u);
  for (int i = 0; i < 100 && sent_count() < 45; ++i) std::this_thread::sleep_for(50ms);
  std::set<int> seen;
  for (const auto& batch : sent_batches()) {
    EXPECT_LE(batch.size(), 20u);
    for (std::size_t i = 1; i < batch.size(); ++i) EXPECT_EQ(batch[i], batch[i - 1] + 1);
    for (int c : batch) EXPECT_TRUE(seen.insert(c).second) << c << " sent twice";
  }
  EXPECT_EQ(seen.size(), 45u);
}

TEST_F(Assist, NothingQueuedNoRequest) {
  tolvi::lib::set_token_override("unused");
  rt::block_on(assist::flush_device_events());
  EXPECT_TRUE(brov_.requests().empty());
}

TEST_F(Assist, TheLoopFlushesEveryMinuteAndFetchesOnTheFifthPass) {
  // The clock stands still but for the minutes the test moves it over, once each has begun.
  rt::testing::record_waits(true);
  rt::testing::freeze_mono();
  assist::record_device_event("dictation.started", {});
  rt::spawn(assist::assist_loop());
  for (std::size_t pass = 1; pass <= 5; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(tolvi::testing::wait_for_pauses(60s, pass));
    EXPECT_TRUE(config_requests().empty());
    rt::testing::advance_mono(60s);
    if (pass == 1) {
      ASSERT_TRUE(brov_.wait_for_request("POST", kEventsPath, 30s));
    }
  }
  ASSERT_TRUE(brov_.wait_for_request("GET", kConfigPath, 30s));
  for (auto w : rt::testing::recorded_waits()) EXPECT_EQ(w, std::chrono::seconds(60));
  EXPECT_EQ(brov_.requests_to("POST", kEventsPath).size(), 1u);
}

// Signed out: a flush drops its events without a request, and no configuration is asked for.
TEST(AssistSignedOut, NothingIsSent) {
  tolvi::testing::TempDir home;
  tolvi::testing::home_without_session_bus(home.path());
  unsetenv("DISPLAY");
  ScopedFakeBrov brov;
  assist::set_assist_app({nullptr, brov.base_url()});
  tolvi::testing::LogCapture log;
  assist::record_device_event("dictation.started", {});
  rt::block_on(assist::flush_device_events());
  rt::block_on(assist::fetch_assist_config(nullptr, brov.base_url()));
  rt::block_on(assist::fetch_config_if_signed_in());
  const std::vector<std::string> logs = log.lines();
  EXPECT_EQ(assist::queued_events(), 0u);
  EXPECT_TRUE(brov.requests().empty());
  EXPECT_FALSE(assist::org_config());
  EXPECT_EQ(logs, (std::vector<std::string>{"[auth] there is no session to refresh",
                                            "[auth] there is no session to refresh"}));
}

}  // namespace
