// Session tokens against the fake service: the usable token, one refresh at a time, the answers
// of the refresh endpoint and sign-out. The keyring is out of reach in these tests (no session
// bus), so the secure store keeps the tokens in the vault under a temporary HOME.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "account/secure_store.h"
#include "account/refresh.h"
#include "fake/fake_brov.h"
#include "account/token_override.h"
#include "net/service.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/lines.h"

namespace {

using namespace std::chrono_literals;
using tolvi::auth::RefreshOutcome;
using tolvi::fake::Answer;
namespace auth = tolvi::auth;
namespace auth_flow = tolvi::auth_flow;
namespace fs = std::filesystem;

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvi-session-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", tmpl, 1);
    // Never the keyring of the machine running the tests.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvi-test-bus", 1);
    brov_.start();
    brov_.point_client_here();
    log_.emplace();
  }
  void TearDown() override {
    log_.reset();
    brov_.stop();
    fs::remove_all(home_);
  }

  void store(const std::string& access, std::optional<std::string> refresh) {
    std::optional<std::string_view> r;
    if (refresh) r = *refresh;
    ASSERT_TRUE(auth::store_tokens(access, r));
  }
  static std::string token(std::int64_t exp) { return tolvi::fake::make_access_token(exp); }
  static std::optional<std::string> stored(std::string_view entry) {
    return auth::read_session_entry(entry, tolvi::auth::MayPrompt::Yes);
  }
  std::size_t refreshes() const { return brov_.requests_to("POST", "/api/v1/auth/refresh").size(); }
  std::vector<std::string> logs() const { return log_->lines(); }
  static RefreshOutcome fresh() {
    return tolvi::rt::block_on(
        auth_flow::fresh_access_token(tolvi::lib::api_base(), tolvi::auth::MayPrompt::Yes));
  }

  fs::path home_;
  tolvi::fake::FakeBrov brov_;
  std::optional<tolvi::testing::LogCapture> log_;
};

TEST_F(Session, AUsableTokenIsHandedOutWithoutARefresh) {
  const std::string access = token(now_s() + 3600);
  store(access, "refresh-1");
  EXPECT_EQ(auth::current_access_token(tolvi::auth::MayPrompt::Yes), access);
  EXPECT_EQ(fresh(), RefreshOutcome::renewed(access));
  EXPECT_EQ(refreshes(), 0u);
  // Entries are named by the whole API origin, port included.
  EXPECT_EQ(auth::session_account("access_token"),
            "access_token@https://127.0.0.1:" + std::to_string(brov_.port()));
}

TEST_F(Session, ABurstWithAnExpiredTokenSendsOneRefresh) {
  store(token(now_s() - 10), "refresh-1");
  const std::string renewed = token(now_s() + 3600);
  brov_.answer("POST", "/api/v1/auth/refresh",
               Answer::delayed(300ms, Answer::json(200, R"({"token":")" + renewed +
                                                            R"(","refreshToken":"refresh-2"})")));
  std::vector<std::future<RefreshOutcome>> callers;
  for (int i = 0; i < 12; ++i) {
    callers.push_back(tolvi::rt::spawn_future([] {
      return auth_flow::fresh_access_token(tolvi::lib::api_base(), tolvi::auth::MayPrompt::Yes);
    }));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), RefreshOutcome::renewed(renewed));
  auto sent = brov_.requests_to("POST", "/api/v1/auth/refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Refresh-Token"), "refresh-1");
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_EQ(stored("access_token"), renewed);
  EXPECT_EQ(stored("refresh_token"), "refresh-2");
  EXPECT_TRUE(logs().empty());
}

TEST_F(Session, TheRefreshAnswerDecidesWhatHappensToTheSession) {
  const std::string renewed = token(now_s() + 3600);
  enum Entries { Replaced, AccessOnly, Kept, Deleted };
  struct Case {
    Answer answer;
    RefreshOutcome want;
    Entries entries;
  } cases[] = {
      {Answer::json(200, R"({"token":")" + renewed + R"(","refreshToken":"refresh-2"})"),
       RefreshOutcome::renewed(renewed), Replaced},
      {Answer::json(201, R"({"token":")" + renewed + R"(","refreshToken":null,"other":1})"),
       RefreshOutcome::renewed(renewed), AccessOnly},
      {Answer::json(200, R"({"token":")" + renewed + R"("})"), RefreshOutcome::renewed(renewed),
       AccessOnly},
      {Answer::json(401, " expired \n"),
       RefreshOutcome::ended("the session has ended \u2014 sign in again (expired)"), Deleted},
      {Answer::json(400, "bad"),
       RefreshOutcome::ended("the session has ended \u2014 sign in again (bad)"), Deleted},
      {Answer::json(403, ""),
       RefreshOutcome::ended("the session has ended \u2014 sign in again ()"), Deleted},
      {Answer::json(402, "busy"),
       RefreshOutcome::failed("the sign-in server answered 402 \u2014 will try again (busy)"),
       Kept},
      {Answer::json(429, "slow down"),
       RefreshOutcome::failed("the sign-in server answered 429 \u2014 will try again (slow down)"),
       Kept},
      {Answer::json(500, "\xff busy"),
       RefreshOutcome::failed(
           "the sign-in server answered 500 \u2014 will try again (\xef\xbf\xbd busy)"),
       Kept},
      {Answer::json(404, "nope"),
       RefreshOutcome::failed("the sign-in server answered 404 \u2014 will try again (nope)"),
       Kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    const std::string old_access = token(now_s() - 1);
    store(old_access, "refresh-1");
    brov_.answer_once("POST", "/api/v1/auth/refresh", c.answer);
    log_->clear();
    EXPECT_EQ(fresh(), c.want);
    switch (c.entries) {
      case Replaced:
        EXPECT_EQ(stored("access_token"), renewed);
        EXPECT_EQ(stored("refresh_token"), "refresh-2");
        break;
      case AccessOnly:
        EXPECT_EQ(stored("access_token"), renewed);
        EXPECT_EQ(stored("refresh_token"), "refresh-1");
        break;
      case Kept:
        EXPECT_EQ(stored("access_token"), old_access);
        EXPECT_EQ(stored("refresh_token"), "refresh-1");
        break;
      case Deleted:
        EXPECT_EQ(stored("access_token"), std::nullopt);
        EXPECT_EQ(stored("refresh_token"), std::nullopt);
        break;
    }
    if (c.want.kind == RefreshOutcome::Kind::Renewed) {
      EXPECT_TRUE(logs().empty());
    } else {
      EXPECT_EQ(logs(), std::vector<std::string>{"[auth] " + c.want.text});
    }
  }
}

TEST_F(Session, AnUnreadableAnswerOrNoAnswerKeepsTheSession) {
  const std::string old_access = token(now_s() - 1);
  for (auto answer : {Answer::json(200, "not json"), Answer::json(200, R"({"token":7})"),
                      Answer::json(200, R"({"refreshToken":"r"})"),
                      Answer::json(200, R"({"token":"a","token":"b"})"),
                      Answer::json(200, R"({"token":"a"} trailing)"), Answer::dropped()}) {
    store(old_access, "refresh-1");
    brov_.answer_once("POST", "/api/v1/auth/refresh", answer);
    auto outcome = fresh();
    EXPECT_EQ(outcome.kind, RefreshOutcome::Kind::Failed) << outcome.text;
    EXPECT_TRUE(outcome.text.starts_with(answer.drop ? "the sign-in server could not be reached: "
                                                     : "the refresh response could not be read: "))
        << outcome.text;
    EXPECT_EQ(stored("access_token"), old_access);
    EXPECT_EQ(stored("refresh_token"), "refresh-1");
  }
}

TEST_F(Session, NoRefreshTokenMeansNoRequest) {
  store(token(now_s() - 1), std::nullopt);
  EXPECT_EQ(fresh(), RefreshOutcome::ended("there is no session to refresh"));
  EXPECT_EQ(refreshes(), 0u);
  EXPECT_EQ(logs(), std::vector<std::string>{"[auth] there is no session to refresh"});
}

TEST_F(Session, ExpiryCountsFromSixtySecondsBeforeExpOnTheProgramClock) {
  const std::int64_t exp = now_s() + 100000;
  const std::string access = token(exp);
  store(access, "refresh-1");
  auto at = [](std::int64_t wall_s) {
    // Half a second into that second, so the few milliseconds the test takes do not matter.
    const std::int64_t real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    tolvi::rt::testing::set_wall_offset_ms(wall_s * 1000 + 500 - real_ms);
  };
  at(exp - 61);
  EXPECT_EQ(auth::current_access_token(tolvi::auth::MayPrompt::Yes), access);
  at(exp - 60);
  EXPECT_EQ(auth::current_access_token(tolvi::auth::MayPrompt::Yes), std::nullopt);
  // Not usable, so a refresh follows.
  EXPECT_EQ(fresh().kind, RefreshOutcome::Kind::Renewed);
  EXPECT_EQ(refreshes(), 1u);
  tolvi::rt::testing::set_wall_offset_ms(0);

  // A clock standing before 1970 counts as 1970.
  const std::int64_t real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  tolvi::rt::testing::set_wall_offset_ms(-real_ms - 5000000);
  store(token(61), "refresh-1");
  EXPECT_EQ(auth::current_access_token(tolvi::auth::MayPrompt::Yes), token(61));
  store(token(60), "refresh-1");
  EXPECT_EQ(auth::current_access_token(tolvi::auth::MayPrompt::Yes), std::nullopt);
  tolvi::rt::testing::set_wall_offset_ms(0);
}

TEST_F(Session, ATokenWhoseExpiryCannotBeReadIsRefreshed) {
  // exp written as a floating-point number.
  const std::string access =
      "eyJhbGciOiJub25lIn0.eyJleHAiOjEuN2U5fQ.c2ln";  // {"alg":"none"}.{"exp":1.7e9}
  store(access, "refresh-1");
  EXPECT_EQ(auth::current_access_token(tolvi::auth::MayPrompt::Yes), std::nullopt);
  EXPECT_EQ(fresh().kind, RefreshOutcome::Kind::Renewed);
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(Session, SignOutDuringARefreshStoresNothing) {
  store(token(now_s() - 1), "refresh-1");
  brov_.answer("POST", "/api/v1/auth/refresh",
               Answer::delayed(800ms, Answer::json(200, R"({"token":")" + token(now_s() + 3600) +
                                                            R"(","refreshToken":"refresh-2"})")));
  auto pending = tolvi::rt::spawn_future([] {
    return auth_flow::fresh_access_token(tolvi::lib::api_base(), tolvi::auth::MayPrompt::Yes);
  });
  ASSERT_TRUE(brov_.wait_for_request("POST", "/api/v1/auth/refresh", 10s));
  auth::forget_session();
  EXPECT_EQ(pending.get(), RefreshOutcome::ended("there is no session to refresh"));
  EXPECT_EQ(stored("access_token"), std::nullopt);
  EXPECT_EQ(stored("refresh_token"), std::nullopt);
}

TEST_F(Session, AnEndedRefreshDoesNotForgetASessionBegunMeanwhile) {
  store(token(now_s() - 1), "refresh-1");
  brov_.answer("POST", "/api/v1/auth/refresh", Answer::delayed(800ms, Answer::json(401, "gone")));
  auto pending = tolvi::rt::spawn_future([] {
    return auth_flow::fresh_access_token(tolvi::lib::api_base(), tolvi::auth::MayPrompt::Yes);
  });
  ASSERT_TRUE(brov_.wait_for_request("POST", "/api/v1/auth/refresh", 10s));
  auth::forget_session();
  const std::string signed_in_again = token(now_s() + 3600);
  store(signed_in_again, "refresh-new");
  EXPECT_EQ(pending.get().kind, RefreshOutcome::Kind::Ended);
  EXPECT_EQ(stored("access_token"), signed_in_again);
  EXPECT_EQ(stored("refresh_token"), "refresh-new");
}

TEST_F(Session, ForgetSessionDeletesBothEntriesAndKeepsTheRest) {
  store(token(now_s() + 3600), "refresh-1");
  ASSERT_TRUE(auth::keychain_write("dev.brov.dictation", "dictation_history_key",
                                   std::string(43, 'A') + "="));
  auth::forget_session();
  EXPECT_EQ(stored("access_token"), std::nullopt);
  EXPECT_EQ(stored("refresh_token"), std::nullopt);
  EXPECT_EQ(auth::keychain_read("dev.brov.dictation", "dictation_history_key",
                                tolvi::auth::MayPrompt::Yes)
                .kind,
            auth::KeychainValue::Kind::Found);
  auth::forget_session();  // nothing left: no harm
}

TEST_F(Session, TokensThatCannotStandInAHeaderAreNeverSent) {
  store(token(now_s() + 3600) + "\r\nX-Injected: 1", "refresh-1");
  EXPECT_EQ(auth::current_access_token(tolvi::auth::MayPrompt::Yes), std::nullopt);

  store(token(now_s() - 1), "refresh-1\r\nX-Injected: 1");
  auto outcome = fresh();
  EXPECT_EQ(outcome.kind, RefreshOutcome::Kind::Failed);
  EXPECT_TRUE(outcome.text.starts_with("the sign-in server could not be reached: "));
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(Session, TheTokenOverrideIsHandedOutAndNeverRefreshed) {
  store(token(now_s() + 3600), "refresh-1");
  tolvi::lib::set_token_override("");  // expired or empty makes no difference
  EXPECT_EQ(auth::current_access_token(tolvi::auth::MayPrompt::Yes), "");
  EXPECT_EQ(fresh(), RefreshOutcome::renewed(""));
  // Not even when asked directly, as the clip upload does after a 401.
  EXPECT_EQ(tolvi::rt::block_on(
                auth::refresh_session(tolvi::lib::api_base(), tolvi::auth::MayPrompt::Yes))
                .kind,
            RefreshOutcome::Kind::Ended);
  EXPECT_EQ(refreshes(), 0u);
}

}  // namespace
