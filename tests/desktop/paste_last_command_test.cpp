// Paste last asked by a page: the command answers at once, and the newest kept dictation reaches
// the application in front.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "account/history/history.h"
#include "harness.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

TEST(PasteLastCommand, AnswersAtOnceAndPastesTheNewestKeptDictation) {
  ASSERT_TRUE(start_keyring());
  dictation_history::keep_dictation("an older dictation");
  dictation_history::keep_dictation("the newest dictation");
  RunningProgram client({TOLVI_KEY_CLIENT});
  ASSERT_TRUE(client.wait_for_line("ready ", 10s));
  ASSERT_TRUE(announce_in_front(client.lines().front()));

  Harness h;
  h.assets["/a.html"] = page("a.js");
  h.assets["/a.js"] = R"JS(
(async () => {
  await attempt('paste', 'dictation_paste_last', {});
})();
)JS";
  h.done = [&](Harness& x) {
    client.wait_until([] { return false; }, 10ms);
    return x.reports.contains("paste") && received_text(client) == "the newest dictation";
  };
  h.start = [](shell::App& app) { ASSERT_TRUE(app.create_window(window("settings", "a.html"))); };
  EXPECT_EQ(h.run(), 0) << received_text(client);
  EXPECT_EQ(h.reports["paste"], Json({{"ok", nullptr}}));
  EXPECT_EQ(received_text(client), "the newest dictation");
}

}  // namespace
}  // namespace tolvi::testing
