// Recording changes of the online state: each change acts once, with its effects in order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <thread>
#include <vector>

#include "account/sign_in.h"
#include "util/call_trace.h"
#include "account/hooks.h"
#include "net/service.h"
#include "support/lines.h"
#include "account/online.h"
#include "temp_dir.h"

namespace {

namespace call_trace = tolvi::call_trace;
namespace dictation = tolvi::dictation;
using tolvi::testing::TempDir;
using tolvi::testing::write_bytes;

class OnlineState : public ::testing::Test {
 protected:
  void SetUp() override { call_trace::testing::clear(); }

  // Calls set_online(online) from many threads at once.
  static void race(bool online) {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        dictation::set_online(nullptr, online);
      });
    }
    for (auto& t : threads) t.join();
  }

  tolvi::testing::LogCapture log_;
};

TEST_F(OnlineState, EachChangeActsOnceUnderConcurrentCallers) {
  race(true);  // no change from the start value
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(call_trace::testing::notes().empty());

  race(false);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"[net] offline"});
  EXPECT_EQ(call_trace::testing::notes(), std::vector<std::string>{"tray_changed"});
  EXPECT_FALSE(dictation::ONLINE.load());

  log_.clear();
  call_trace::testing::clear();
  race(true);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"[net] back online"});
  EXPECT_EQ(call_trace::testing::notes(),
            (std::vector<std::string>{"tray_changed", "spawn_flush"}));
}

TEST_F(OnlineState, EffectsInOrderWithAHoldOpenAndASignInWaiting) {
  TempDir dir;
  write_bytes(dir / "xdg-open", "#!/bin/sh\nexit 0\n");
  chmod((dir / "xdg-open").c_str(), 0755);
  setenv("PATH", (dir.path().string() + ":" + std::getenv("PATH")).c_str(), 1);

  tolvi::hooks::Hooks hooks;
  hooks.listening = [] { return true; };  // a hold is open
  tolvi::hooks::install(std::move(hooks));
  dictation::set_online(nullptr, false);
  tolvi::auth_flow::open_sign_in(nullptr);  // asked for while offline
  EXPECT_TRUE(tolvi::auth_flow::SIGN_IN_WHEN_ONLINE.load());
  race(true);
  EXPECT_FALSE(tolvi::auth_flow::SIGN_IN_WHEN_ONLINE.load());
  EXPECT_EQ(
      call_trace::testing::notes(),
      (std::vector<std::string>{"tray_changed", "pill:offline-on", "show_note", "tray_changed",
                                "pill:offline-off", "open_sign_in", "spawn_flush"}));
  const std::vector<std::string> logs = log_.lines();
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "[auth] opening the sign-in page at " + tolvi::lib::web_origin()),
            1);
}

}  // namespace
