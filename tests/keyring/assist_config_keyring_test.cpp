// The device loop's organisation fetch against a real keyring: one lookup for the signed-in test
// and the request's token together, made where a slow keyring holds no runtime thread.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "account/org_config.h"
#include "account/secure_store.h"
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

// A process stopped (SIGSTOP) until resumed or until this goes out of scope.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(::kill(pid, SIGSTOP) == 0 ? pid : 0) {}
  ~Stopped() { resume(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  bool ok() const { return pid_ > 0; }
  void resume() {
    if (pid_ > 0) ::kill(std::exchange(pid_, 0), SIGCONT);
  }

 private:
  pid_t pid_;
};

TEST(AssistConfigInKeyring, TheLoopsFetchLooksTheSessionUpOnceAndAHungKeyringHoldsNoLoop) {
  tolvi::fake::ScopedFakeBrov brov;
  const std::string access = tolvi::fake::make_access_token(4102444800);
  ASSERT_TRUE(tolvi::auth::store_tokens(access, "refresh-1"));
  assist::set_assist_app({nullptr, brov.base_url()});
  const pid_t daemon = tolvi::testing::keyring_daemon_pid();
  ASSERT_GT(daemon, 0);

  rt::testing::record_waits(true);
  rt::testing::freeze_mono();
  tolvi::testing::LookupWatch lookups;
  rt::spawn(assist::assist_loop());
  // The keyring stops answering before the fifth pass, the one that fetches.
  std::optional<Stopped> keyring;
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

}  // namespace
