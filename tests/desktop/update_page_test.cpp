// The settings page's "check for update" through a real page, the bridge and the program's
// dispatcher: the sentence the page gets for each kind of release, and what the install task
// started behind it then does (installs and starts the new version, or only logs why not).
#include <gtest/gtest.h>

#include <thread>

#include "dictation/hold.h"
#include "harness.h"
#include "rt/runtime.h"
#include "support/lines.h"
#include "support/update_world.h"
#include "windows/update/update.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
using W = UpdateWorld;

const std::string kFoundSentence =
    "Version 1.0.6 was found. It downloads now and installs when you are not dictating; the app "
    "then starts again by itself.";
const std::string kCheckSentence =
    "Could not check for updates. The update server did not answer, which usually means this "
    "computer is offline. Check your connection, then try again. The app also checks on its own "
    "every few hours.";

struct PageCase {
  std::string name;
  void (UpdateWorld::*arrange)();
  Json answer;  // what the page got: {"ok": sentence} or {"err": sentence}
  // How the run behind it ends: "" when it installs, else the beginning of its last log line.
  std::string last_log;
  int clicks = 1;
  bool during_hold = false;
};

const std::vector<PageCase>& page_cases() {
  static const std::vector<PageCase> cases = {
      {"feed down",
       &W::feed_down,
       {{"err", kCheckSentence}},
       "[update] could not check: The request failed: "},
      {"same version",
       &W::offer_same_version,
       {{"ok", "You have the latest version (1.0.5)."}},
       "[update] up to date (1.0.5)"},
      {"newer and good", &W::publish_good, {{"ok", kFoundSentence}}, ""},
      {"tampered package",
       &W::publish_tampered,
       {{"ok", kFoundSentence}},
       "[update] refused: the download does not match its signature (the signature does not "
       "match the file)"},
      {"another key",
       &W::publish_with_other_key,
       {{"ok", kFoundSentence}},
       "[update] refused: the download does not match its signature (it was made with key "},
      {"an older release offered as newer",
       &W::publish_rollback,
       {{"ok", kFoundSentence}},
       "[update] refused: the download does not match its signature (it was signed for version "
       "1.0.4, not 1.0.6)"},
      {"signed for another platform",
       &W::publish_for_other_platform,
       {{"ok", kFoundSentence}},
       "[update] refused: the download does not match its signature (it was signed for platform "
       "linux-aarch64, not linux-x86_64)"},
      {"plain-HTTP feed",
       &W::plain_http_feed,
       {{"err", kCheckSentence}},
       "[update] could not check: the feed address is not https"},
      {"plain-HTTP download",
       &W::plain_http_download,
       {{"ok", kFoundSentence}},
       "[update] the download failed: the download address is not https"},
      {"truncated download",
       &W::truncate_download,
       {{"ok", kFoundSentence}},
       "[update] the download failed: The connection ended before the whole answer came"},
      {"download ended early and cleanly",
       &W::end_download_early,
       {{"ok", kFoundSentence}},
       "[update] the download failed: The connection ended before the whole answer came"},
      {"a copy that is not a per-user install",
       &W::run_from_build_tree,
       {{"ok",
         "Version 1.0.6 is available. This copy does not update itself: update it the way it was "
         "installed."}},
       "[update] the installer could not start: this copy runs from "},
      // Found while the user holds the key, clicked twice: one run waits for the hold and its
      // words, the other is not started.
      {"during a hold, two clicks", &W::publish_good, {{"ok", kFoundSentence}}, "", 2, true},
  };
  return cases;
}

// What one case left: the last update line and the install folder once it settled.
struct Outcome {
  std::vector<std::string> logs;
  std::vector<std::string> folder;
  std::optional<Started> started;
};

TEST(UpdatePage, EachReleaseGetsItsSentenceAndItsRunThroughTheDispatcher) {
  UpdateWorld world;
  LogCapture log(/*echo=*/true);
  ASSERT_TRUE(world.warm_up());
  std::map<std::string, Outcome> outcomes;
  std::size_t case_start = 0;

  Json names = Json::array();
  Json clicks = Json::object();
  for (const auto& c : page_cases()) {
    names.push_back(c.name);
    clicks[c.name] = c.clicks;
  }
  Harness h;
  h.limit = 170s;
  h.assets["/a.html"] = page("a.js");
  h.assets["/a.js"] =
      "const names = " + names.dump() + ";\nconst clicks = " + clicks.dump() + ";\n" + R"JS(
(async () => {
  for (const name of names) {
    await T.invoke('prepare', { name });
    for (let i = 0; i < clicks[name]; ++i)
      await attempt(i ? name + ' again' : name, 'settings_check_update', {});
    await T.invoke('settled', { name });
  }
  await report('end', true);
})();
)JS";
  const auto find = [](const std::string& name) {
    for (const auto& c : page_cases())
      if (c.name == name) return c;
    return PageCase{};
  };
  h.extra = [&](shell::Call& call, shell::App&) {
    if (call.command == "prepare") {
      const PageCase c = find(call.args.value("name", ""));
      world.fresh_install();
      (world.*c.arrange)();
      case_start = log.lines().size();
      if (c.during_hold) {
        rt::testing::record_waits(true);
        dictation::lock_session()->emplace();
      }
      call.reply.ok(nullptr);
      return true;
    }
    if (call.command != "settled") return false;
    // Waits off the GTK thread for the run behind the answer to end, then answers.
    const PageCase c = find(call.args.value("name", ""));
    std::thread([&, c, start = case_start, reply = std::move(call.reply)]() mutable {
      const auto update_lines = [&] {
        std::vector<std::string> out;
        const auto all = log.lines();
        for (std::size_t i = start; i < all.size(); ++i)
          if (all[i].starts_with("[update] ")) out.push_back(all[i]);
        return out;
      };
      if (c.during_hold) {
        // Two looks at the hold, the second click turned away, nothing installed yet; then the
        // key goes up and the words are typed. The feed and the download keep their real time
        // limits: the clock is moved over each 30 s look once it has begun.
        const auto next_look = [] {
          const std::size_t seen = rt::testing::recorded_waits().size();
          rt::testing::advance_mono(30s);
          rt::testing::await_recorded_waits(seen + 1, 60s);
        };
        rt::testing::await_recorded_waits(1, 60s);
        next_look();
        wait_until(
            [&] {
              return contains(update_lines(),
                              "[update] an install is already under way: not started twice");
            },
            60s);
        outcomes[c.name + " while held"].folder = install_folder_listing(world.home());
        dictation::WORDS_PENDING.store(true);
        dictation::lock_session()->reset();
        next_look();
        next_look();
        outcomes[c.name + " while the words are typed"].folder =
            install_folder_listing(world.home());
        dictation::WORDS_PENDING.store(false);
        rt::testing::advance_mono(30s);
      }
      wait_until(
          [&] {
            if (c.last_log.empty()) return !world.restarted().empty();
            const auto lines = update_lines();
            return !lines.empty() && lines.back().starts_with(c.last_log);
          },
          60s);
      Outcome& o = outcomes[c.name];
      o.logs = update_lines();
      o.folder = install_folder_listing(world.home());
      o.started = started(world.home(), "1.0.6");
      reply.ok(nullptr);
    }).detach();
    return true;
  };
  h.done = [](Harness& x) { return x.reports.contains("end"); };
  h.start = [](shell::App& app) { ASSERT_TRUE(app.create_window(window("settings", "a.html"))); };
  ASSERT_EQ(h.run(), 0);

  const std::vector<std::string> only_old = {"1.0.5", "current -> 1.0.5"};
  const std::vector<std::string> old_and_new = {".lock", "1.0.5", "1.0.6", "current -> 1.0.6"};
  std::vector<std::string> args = own_arguments();
  args[0] = world.new_executable().string();
  for (const auto& c : page_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.reports[c.name], c.answer);
    const Outcome& o = outcomes[c.name];
    ASSERT_FALSE(o.logs.empty());
    if (c.last_log.empty()) {
      EXPECT_EQ(o.logs.back(), "[update] installing 1.0.6");
      EXPECT_EQ(o.folder, old_and_new);
      ASSERT_TRUE(o.started.has_value());
      EXPECT_EQ(o.started->argv, args);
    } else {
      EXPECT_TRUE(o.logs.back().starts_with(c.last_log)) << o.logs.back();
      EXPECT_EQ(o.folder, only_old);
      EXPECT_FALSE(o.started.has_value());
    }
  }
  const PageCase& held = page_cases().back();
  EXPECT_EQ(h.reports[held.name + " again"], held.answer);
  EXPECT_EQ(outcomes[held.name + " while held"].folder, only_old);
  EXPECT_EQ(outcomes[held.name + " while the words are typed"].folder, only_old);
  EXPECT_TRUE(contains(outcomes[held.name].logs,
                       "[update] an install is already under way: not started twice"));
}

}  // namespace
}  // namespace tolvi::testing
