// Reads of a locked keyring: only a read that follows a user action may ask the desktop to unlock
// it; reads made in the background fail at once, with no unlock request on the bus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "account/secure_store.h"
#include "build_config.h"
#include "keyring/keyring_helpers.h"
#include "account/saved_dictations.h"
#include "account/online.h"
#include "account/sealed.h"
#include "account/session_tokens.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
namespace auth = tolvi::auth;
using tolvi::testing::lock_default_collection;
using tolvi::testing::UnlockWatch;

const std::string kService = tolvi::build::kAppIdentifier;

class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    tolvi::util::set_log_sink([](std::string_view) {});
    // A signed-in user with saved dictations waiting, then the screen locks the keyring.
    ASSERT_TRUE(tolvi::dictation_history::history_key());
    ASSERT_TRUE(auth::store_tokens("access-1", "refresh-1"));
    fs::create_directories(fs::path(std::getenv("HOME")) / ".local" / "share" / "Brov Dictation" /
                           "pending-dictations");
    lock_default_collection();
  }
  void TearDown() override { tolvi::util::set_log_sink({}); }
};

TEST_F(LockedKeyring, BackgroundReadsFailWithoutAskingToUnlock) {
  struct Case {
    const char* name;
    std::function<bool()> read_failed;
  } cases[] = {
      {"the health loop's count of saved dictations",
       [] { return tolvi::offline::saved_count() == 0; }},
      {"the history key", [] { return !tolvi::dictation_history::history_key(); }},
      {"the history key for saved dictations",
       [] { return !tolvi::offline::pending_dir(auth::MayPrompt::No); }},
      {"the organisation fetch's signed-in test",
       [] { return !tolvi::auth_flow::stored_session(tolvi::auth::MayPrompt::No).signed_in; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnlockWatch watch;
    EXPECT_TRUE(c.read_failed());
    EXPECT_EQ(watch.asks(), 0);
  }
}

TEST_F(LockedKeyring, AReadAfterAUserActionMayAskToUnlock) {
  // No display here, so the unlock dialog cannot be shown and the read still fails; what matters
  // is that it was asked for.
  UnlockWatch watch;
  EXPECT_FALSE(tolvi::auth_flow::stored_session(auth::MayPrompt::Yes).signed_in);
  EXPECT_GT(watch.asks(), 0);
}

}  // namespace
