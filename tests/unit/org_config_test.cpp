// The organisation configuration's reader and the device events' filter.
#include <gtest/gtest.h>

#include <string>

#include "account/org_config.h"

namespace {

namespace assist = tolvi::assist;

TEST(OrgConfig, ReadsTheSixKeys) {
  auto c = assist::parse_config(R"({
    "dictation": {"on": false, "reason": "self_off", "extra": 1},
    "dictationHistory": false,
    "hotkeys": {"dictate": "Ctrl+Space", "help": null, "other": 3},
    "hotkeysLocked": true,
    "language": "de",
    "workspaceId": "ws-1",
    "unknown": {"anything": [1, 2]}
  })");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->dictation, (assist::FeatureState{"self_off", false}));
  EXPECT_TRUE(c->dictation_off());
  EXPECT_EQ(c->dictationHistory, false);
  EXPECT_EQ(c->hotkeys.dictate, "Ctrl+Space");
  EXPECT_EQ(c->hotkeys.help, std::nullopt);
  EXPECT_EQ(c->hotkeys.draw, std::nullopt);
  EXPECT_TRUE(c->hotkeysLocked);
  EXPECT_EQ(c->language, "de");
  EXPECT_EQ(c->workspaceId, "ws-1");

  auto empty = assist::parse_config("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, assist::Config{});
  EXPECT_FALSE(empty->dictation_off());
}

TEST(OrgConfig, DictationOffOnlyWithAReason) {
  struct Case {
    const char* dictation;
    bool off;
  };
  const Case cases[] = {
      {R"({"on": false, "reason": ""})", false},
      {R"({"on": false, "reason": "self_off"})", true},
      {R"({"on": false, "reason": "org_policy"})", true},
      {R"({"on": true, "reason": "org_policy"})", false},
  };
  for (const auto& c : cases) {
    auto config = assist::parse_config(std::string(R"({"dictation": )") + c.dictation + "}");
    ASSERT_TRUE(config) << c.dictation;
    EXPECT_EQ(config->dictation_off(), c.off) << c.dictation;
  }
}

TEST(OrgConfig, UnreadableAnswers) {
  const char* cases[] = {
      R"({"dictation": {"on": false}})",
      R"({"dictation": {"reason": "x"}})",
      R"({"dictation": null})",
      R"({"hotkeys": null})",
      R"({"hotkeysLocked": null})",
      R"({"dictationHistory": "no"})",
      R"({"language": 3})",
      R"({"workspaceId": false})",
      R"({"hotkeys": {"dictate": 1}})",
      R"({"language": "de", "language": "fr"})",
      R"({"language": "de"} x)",
      R"([])",
      "not json",
      "",
  };
  for (const char* c : cases) EXPECT_FALSE(assist::parse_config(c)) << c;
}

TEST(OrgConfig, EtagBytes) {
  EXPECT_EQ(assist::usable_etag(std::string("W/\"a b\"\t~")), "W/\"a b\"\t~");
  EXPECT_EQ(assist::usable_etag(std::string("")), "");
  EXPECT_EQ(assist::usable_etag(std::string("caf\xc3\xa9")), std::nullopt);
  EXPECT_EQ(assist::usable_etag(std::string("a\x7f")), std::nullopt);
  EXPECT_EQ(assist::usable_etag(std::nullopt), std::nullopt);
}

TEST(DeviceEvents, OnlyAllowedMembersUnderTheirRules) {
  struct Case {
    nlohmann::json fields;
    nlohmann::json expected;
  };
  const std::string r40(40, 'a'), r41(41, 'a');
  const Case cases[] = {
      {{{"durationMs", 0},
        {"chars", 12},
        {"latencyMs", 18446744073709551615ull},
        {"shapes", 3},
        {"reason", "no_mic"},
        {"stage", "typing"}},
       {{"event", "e"},
        {"durationMs", 0},
        {"chars", 12},
        {"latencyMs", 18446744073709551615ull},
        {"shapes", 3},
        {"reason", "no_mic"}}},
      {{{"durationMs", -5}, {"chars", 12.5}, {"latencyMs", "7"}, {"shapes", nullptr}},
       {{"event", "e"}}},
      {{{"reason", "No_mic"}}, {{"event", "e"}}},
      {{{"reason", "no-mic"}}, {{"event", "e"}}},
      {{{"reason", "mic2"}}, {{"event", "e"}}},
      {{{"reason", ""}}, {{"event", "e"}}},
      {{{"reason", r41}}, {{"event", "e"}}},
      {{{"reason", r40}}, {{"event", "e"}, {"reason", r40}}},
      {{{"reason", 5}}, {{"event", "e"}}},
      {nlohmann::json::array({1, 2}), {{"event", "e"}}},
      {nullptr, {{"event", "e"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assist::make_device_event("e", c.fields), c.expected) << c.fields.dump();
  }
  // Keys in ascending byte order when written.
  EXPECT_EQ(
      assist::make_device_event(
          "dictation.failed",
          {{"shapes", 1}, {"reason", "x"}, {"latencyMs", 2}, {"durationMs", 3}, {"chars", 4}})
          .dump(),
      R"({"chars":4,"durationMs":3,"event":"dictation.failed","latencyMs":2,"reason":"x","shapes":1})");
}

}  // namespace
