// The words layer's native side without a display: the gate, the messages it sends and when, and
// the queue that holds them until the page has loaded. The window and the page themselves are
// tested under Xvfb (tests/desktop/words_layer_desktop_test.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dictation/pill.h"
#include "settings/store.h"
#include "windows/words_layer.h"

namespace tolvi::testing {
namespace {

using Json = nlohmann::json;
using dictation::Point;

void set_preview(bool on) {
  settings_window::Prefs prefs = settings_window::default_prefs();
  prefs.preview = on;
  *settings_window::lock_settings() = prefs;
}

// The messages waiting for the page, as JSON.
std::vector<Json> waiting_messages() {
  std::vector<Json> out;
  const std::string head = "window.brovFx&&window.brovFx(";
  for (const auto& script : fx::testing::waiting()) {
    EXPECT_TRUE(script.starts_with(head) && script.ends_with(")")) << script;
    out.push_back(Json::parse(script.substr(head.size(), script.size() - head.size() - 1)));
  }
  return out;
}

// A hold that owns the layer, its pill and words points known.
void hold_owns_layer() {
  dictation::WORDS_LAYER_ACTIVE.store(true);
  dictation::GHOST_DRAWN.store(false);
  *dictation::lock_words_point() = Point{812, 400};
  *dictation::lock_pill_point() = Point{640, 1020};
}

TEST(WordsLayer, TheGateFollowsTheVariableThePreviewSettingAndTheCompositingManager) {
  struct Case {
    const char* fx;  // nullptr: unset
    bool preview;
    bool composited;
    bool on;
  };
  const Case cases[] = {
      {nullptr, true, true, true},  {"1", true, true, true},     {"", true, true, true},
      {"yes", true, true, true},    {"0", true, true, false},    {"0 ", true, true, true},
      {nullptr, false, true, false}, {"1", false, true, false},  {nullptr, true, false, false},
      {"1", true, false, false},    {"0", false, false, false},
  };
  for (const Case& c : cases) {
    if (c.fx) ::setenv("BROV_DICTATION_FX", c.fx, 1);
    else ::unsetenv("BROV_DICTATION_FX");
    set_preview(c.preview);
    fx::testing::set_composited(c.composited);
    EXPECT_EQ(fx::words_layer_enabled(), c.on)
        << (c.fx ? c.fx : "unset") << " preview " << c.preview << " composited " << c.composited;
  }
}

TEST(WordsLayer, MessagesCarryTheirMembersInOrderAndCharactersNotBytes) {
  // 200 characters of two bytes each: the ghost carries the last 160 characters.
  std::string said;
  for (int i = 0; i < 200; ++i) said += (i < 40 ? "\xC3\xA9" : "\xC3\xB6");
  std::string tail;
  for (int i = 0; i < 160; ++i) tail += "\xC3\xB6";
  EXPECT_EQ(fx::ghost_message(said, Point{812.5, 400}, Point{640, 1020}, true).dump(),
            R"({"at":[812.5,400.0],"box":null,"from":[640.0,1020.0],"polished":true,"text":")" + tail +
                R"(","type":"ghost"})");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(fx::ghost_message("hi", Point{nan, 3}, std::nullopt, false).dump(),
            R"({"at":[null,3.0],"box":null,"from":null,"polished":false,"text":"hi","type":"ghost"})");
  EXPECT_EQ(fx::screen_message(shell::Monitor{1280, -20, 2560, 1440, 2}, "on").dump(),
            R"({"motion":"on","scale":2.0,"type":"screen","x":1280,"y":-20})");
  EXPECT_EQ(fx::screen_message(shell::Monitor{0, 0, 1, 1, std::numeric_limits<double>::infinity()}, "system")
                .dump(),
            R"({"motion":"system","scale":null,"type":"screen","x":0,"y":0})");
  // Speech goes to the page as a JSON string, never as script.
  EXPECT_EQ(fx::fx_script(Json{{"text", "\")</script><b>x"}, {"type", "ghost"}}),
            R"(window.brovFx&&window.brovFx({"text":"\")</script><b>x","type":"ghost"}))");
}

TEST(WordsLayer, LastCharactersAreUnicodeScalarValues) {
  const struct {
    std::string text;
    std::size_t n;
    std::string last;
  } cases[] = {
      {"", 5, ""},
      {"hello", 10, "hello"},
      {"hello", 3, "llo"},
      {"hello", 0, ""},
      {"na\xC3\xAFve", 4, "a\xC3\xAFve"},
      {"a\xF0\x9F\x98\x80" "b", 2, "\xF0\x9F\x98\x80" "b"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(fx::last_chars(c.text, c.n), c.last) << c.text << " " << c.n;
}

TEST(WordsLayer, SeventyMessagesBeforeTheLoadKeepOnlyTheLaterOnesAndNeverMoreThanTheCap) {
  std::size_t most = 0;
  for (int i = 1; i <= 70; ++i) {
    fx::send_fx(nullptr, Json{{"n", i}, {"type", "test"}});
    most = std::max(most, fx::testing::waiting().size());
  }
  EXPECT_EQ(most, fx::kQueueLimit + 1);
  std::vector<int> left;
  for (const auto& m : waiting_messages()) left.push_back(m["n"].get<int>());
  EXPECT_EQ(left, (std::vector<int>{66, 67, 68, 69, 70}));
  // The load takes them all; a reload queues again.
  fx::on_words_layer_load(nullptr, false);
  EXPECT_TRUE(fx::FX_READY.load());
  EXPECT_TRUE(fx::testing::waiting().empty());
  fx::on_words_layer_load(nullptr, true);
  EXPECT_FALSE(fx::FX_READY.load());
  fx::send_fx(nullptr, Json{{"type", "test"}});
  EXPECT_EQ(fx::testing::waiting().size(), 1u);
}

TEST(WordsLayer, TheGhostIsDrawnOnlyForTheHoldThatOwnsTheLayerAtAKnownPoint) {
  fx::testing::set_composited(true);
  ::unsetenv("BROV_DICTATION_FX");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool sent;
  };
  const Case cases[] = {
      {"owned", [] {}, true},
      {"preview off", [] { set_preview(false); }, false},
      {"turned off", [] { ::setenv("BROV_DICTATION_FX", "0", 1); }, false},
      {"not composited", [] { fx::testing::set_composited(false); }, false},
      {"layer cleared", [] { dictation::WORDS_LAYER_ACTIVE.store(false); }, false},
      {"no words point", [] { *dictation::lock_words_point() = std::nullopt; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_preview(true);
    ::unsetenv("BROV_DICTATION_FX");
    fx::testing::set_composited(true);
    fx::on_words_layer_load(nullptr, false);
    fx::on_words_layer_load(nullptr, true);
    hold_owns_layer();
    c.arrange();
    fx::show_ghost(nullptr, "hello from", false);
    const std::vector<Json> sent = waiting_messages();
    EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(dictation::GHOST_DRAWN.load(), c.sent);
    if (c.sent) {
      EXPECT_EQ(sent[0], Json::parse(R"({"at":[812.0,400.0],"box":null,"from":[640.0,1020.0],
          "polished":false,"text":"hello from","type":"ghost"})"));
    }
  }
}

TEST(WordsLayer, AwaitingNeedsADrawnGhostAndAClearAlwaysLetsTheLayerGo) {
  fx::testing::set_composited(true);
  set_preview(true);
  hold_owns_layer();
  fx::ghost_awaiting(nullptr);
  EXPECT_TRUE(fx::testing::waiting().empty()) << "no ghost was drawn";
  fx::show_ghost(nullptr, "hello", false);
  fx::ghost_awaiting(nullptr);
  fx::clear_ghost(nullptr);
  EXPECT_FALSE(dictation::WORDS_LAYER_ACTIVE.load());
  std::vector<Json> sent = waiting_messages();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], Json::parse(R"({"on":true,"type":"ghost-awaiting"})"));
  EXPECT_EQ(sent[2], Json::parse(R"({"text":"","type":"ghost"})"));
  // The page is asked to say when it has painted nothing, under a number of this clear's own.
  EXPECT_EQ(sent[3]["type"], "hide");
  EXPECT_TRUE(sent[3]["id"].is_number_unsigned()) << sent[3];
  // With the gate shut a clear still lets the layer go, and sends nothing.
  hold_owns_layer();
  set_preview(false);
  fx::clear_ghost(nullptr);
  EXPECT_FALSE(dictation::WORDS_LAYER_ACTIVE.load());
  EXPECT_EQ(waiting_messages().size(), 4u);
}

}  // namespace
}  // namespace tolvi::testing
