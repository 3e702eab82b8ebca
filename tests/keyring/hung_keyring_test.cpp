// Background work against a real keyring that stops answering: the device loop's organisation
// fetch (one lookup for the signed-in test and the request's token together) and a sign-in
// storing its tokens wait for it where they hold no runtime thread.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/org_config.h"
#include "account/sign_in.h"
#include "account/secure_store.h"
#include "build_config.h"
#include "fake/fake_brov.h"
#include "keyring/keyring_helpers.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/lines.h"
#include "support/program_clock.h"

namespace {

using namespace std::chrono_literals;
namespace assist = tolvi::assist;
namespace rt = tolvi::rt;

constexpr const char* kConfigPath = "/api/v1/me/devices/assist-config";

TEST(HungKeyring, TheLoopsFetchLooksTheSessionUpOnceAndHoldsNoLoop) {
  tolvi::fake::ScopedFakeBrov brov;
  const std::string access = tolvi::fake::make_access_token(4102444800);
  // Stored by an earlier run: this one has not read the token yet, so the fetch asks the keyring.
  for (const auto& [entry, secret] : {std::pair{tolvi::auth::kAccessTokenEntry, access},
                                      std::pair{tolvi::auth::kRefreshTokenEntry,
                                                std::string("refresh-1")}}) {
    ASSERT_TRUE(tolvi::auth::keychain_write(tolvi::build::kAppIdentifier,
                                            *tolvi::auth::session_account(entry), secret));
  }
  assist::set_assist_app({nullptr, brov.base_url()});
  const pid_t daemon = tolvi::testing::keyring_daemon_pid();
  ASSERT_GT(daemon, 0);

  rt::testing::record_waits(true);
  rt::testing::freeze_mono();
  tolvi::testing::LookupWatch lookups;
  rt::spawn(assist::assist_loop());
  // The keyring stops answering before the fifth pass, the one that fetches.
  std::optional<tolvi::testing::Stopped> keyring;
  for (std::size_t pass = 1; pass <= 5; ++pass) {
    ASSERT_TRUE(tolvi::testing::wait_for_pauses(60s, pass)) << pass;
    if (pass == 5) {
      ASSERT_TRUE(keyring.emplace(daemon).ok());
    }
    rt::testing::advance_mono(60s);
  }
  // The fetch's lookup waits for the keyring; the loop goes on to its next minute meanwhile (a
  // lookup on the loop's own thread would hold it there until the bus gave up, 25 s on).
  ASSERT_TRUE(tolvi::testing::wait_until([&] { return lookups.calls() >= 1; }, 30s));
  const bool loop_went_on = tolvi::testing::wait_for_pauses(60s, 6);
  keyring->resume();
  EXPECT_TRUE(loop_went_on);

  const auto request = brov.wait_for_request("GET", kConfigPath, 30s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header("authorization"), "Bearer " + access);
  EXPECT_EQ(lookups.calls(), 1);
}

// More sign-ins than the runtime has threads, all storing their tokens while the keyring hangs:
// a timer due meanwhile still fires, and each sign-in is kept once the keyring answers.
TEST(HungKeyring, SignInsStoringTheirTokensHoldNoRuntimeThread) {
  constexpr std::size_t kSignIns = 16;
  tolvi::fake::ScopedFakeBrov brov;
  const pid_t daemon = tolvi::testing::keyring_daemon_pid();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(tolvi::auth::store_tokens("old-access", "old-refresh"));  // the keyring is open
  tolvi::testing::SecretCallWatch stores(
      {"type='method_call',interface='org.freedesktop.Secret.Collection',member='CreateItem'"});

  std::optional<tolvi::testing::Stopped> keyring;
  ASSERT_TRUE(keyring.emplace(daemon).ok());
  std::vector<std::future<void>> sign_ins;
  for (std::size_t i = 0; i < kSignIns; ++i) {
    sign_ins.push_back(rt::spawn_future(
        tolvi::auth_flow::complete_sign_in(nullptr, brov.base_url(), "code", "verifier")));
  }
  // The code exchanges are answered and a store waits on the keyring (the rest wait their turn:
  // one store at a time).
  ASSERT_TRUE(brov.wait_for_request("POST", "/api/v1/oauth/token", 30s, kSignIns));
  ASSERT_TRUE(tolvi::testing::wait_until([&] { return stores.calls() >= 1; }, 30s));
  auto timer = rt::spawn_future(rt::sleep(1ms));
  const bool fired = timer.wait_for(20s) == std::future_status::ready;
  keyring->resume();
  EXPECT_TRUE(fired);

  for (auto& s : sign_ins) s.get();
  EXPECT_EQ(tolvi::auth::read_session_entry(tolvi::auth::kRefreshTokenEntry,
                                            tolvi::auth::MayPrompt::No),
            "fake-refresh-token");
}

}  // namespace
