// Reading the arguments of a page command: kinds, missing keys and the exact sentences.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/dispatcher.h"

namespace tolvi::lib {
namespace {

using nlohmann::json;

std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error(); }

TEST(DispatcherArgs, RequiredKindsAcceptTheirTypeAndNameTheMismatch) {
  struct Case {
    const char* payload;
    const char* kind;
    std::string want;  // "<ok>", or the error sentence (a prefix for type mismatches)
  };
  const std::string bad = "invalid args `k` for command `cmd`: ";
  const Case cases[] = {
      {R"({"k":"x"})", "text", "<ok>"},
      {R"({"k":5})", "text", bad},
      {R"({"k":null})", "text", bad},
      {R"({})", "text", "command cmd missing required key k"},
      {R"({"k":true})", "flag", "<ok>"},
      {R"({"k":"true"})", "flag", bad},
      {R"({"k":0})", "flag", bad},
      {R"({"k":0})", "whole", "<ok>"},
      {R"({"k":18446744073709551615})", "whole", "<ok>"},
      {R"({"k":-1})", "whole", bad},
      {R"({"k":2.5})", "whole", bad},
      {R"({"k":3.0})", "whole", bad},
      {R"({"k":"3"})", "whole", bad},
      {R"({})", "whole", "command cmd missing required key k"},
      {R"({"k":{"a":1}})", "object", "<ok>"},
      {R"({"k":[1]})", "object", bad},
      {R"({"k":[[1,2,3,4],[0,0,0.5,9]]})", "rects", "<ok>"},
      {R"({"k":[]})", "rects", "<ok>"},
      {R"({"k":[[1,2,3]]})", "rects", bad},
      {R"({"k":[[1,2,3,"4"]]})", "rects", bad},
      {R"({"k":[1,2,3,4]})", "rects", bad},
      {R"([1,2])", "text", "command cmd missing required key k"},
  };
  for (const Case& c : cases) {
    CommandArgs a("cmd", json::parse(c.payload), false);
    std::string got;
    std::string kind = c.kind;
    if (kind == "text") got = error_of(a.text("k"));
    if (kind == "flag") got = error_of(a.flag("k"));
    if (kind == "whole") got = error_of(a.whole("k"));
    if (kind == "object") got = error_of(a.object("k"));
    if (kind == "rects") got = error_of(a.rects("k"));
    if (c.want == bad)
      EXPECT_TRUE(got.starts_with(bad) && got.size() > bad.size()) << c.payload << " " << got;
    else
      EXPECT_EQ(got, c.want) << c.payload << " as " << kind;
  }
}

TEST(DispatcherArgs, OptionalKindsTakeMissingAndNullAsNone) {
  CommandArgs a("history_page", json::parse(R"({"before":null,"query":"hi"})"), false);
  EXPECT_EQ(a.opt_whole("before").value(), std::nullopt);
  EXPECT_EQ(a.opt_whole("limit").value(), std::nullopt);
  EXPECT_EQ(a.opt_text("query").value(), std::optional<std::string>("hi"));
  EXPECT_EQ(a.opt_flag("fresh").value(), std::nullopt);

  CommandArgs b("history_page", json::parse(R"({"limit":-1,"fresh":1})"), false);
  EXPECT_TRUE(b.opt_whole("limit").error().starts_with(
      "invalid args `limit` for command `history_page`: "));
  EXPECT_TRUE(b.opt_flag("fresh").error().starts_with(
      "invalid args `fresh` for command `history_page`: "));
}

TEST(DispatcherArgs, BytesPayloadIsRefusedByEveryReader) {
  CommandArgs a("settings_copy", json(), true);
  const std::string want =
      "command settings_copy expected a value for key text but the IPC call used a bytes payload";
  EXPECT_EQ(a.text("text").error(), want);
  EXPECT_EQ(a.opt_text("text").error(), want);
}

TEST(DispatcherTable, DuplicateNamesAreRefusedAndTheBuiltTableHoldsItsCommands) {
  Dispatcher d;
  auto body = [](const Invocation&) -> Answer { return nullptr; };
  EXPECT_TRUE(d.add("a", Runs::Sync, body).has_value());
  EXPECT_FALSE(d.add("a", Runs::Async, body).has_value());
  auto table = make_dispatcher();
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE(table->contains("settings_page_dark"));
  EXPECT_FALSE(table->contains("Settings_page_dark"));
}

TEST(DispatcherTable, TheSettingsWindowsCommandsRunWhereTheTableSays) {
  auto table = make_dispatcher();
  ASSERT_TRUE(table.has_value()) << table.error();
  const auto sync = table->names(Runs::Sync);
  const auto async = table->names(Runs::Async);
  const auto has = [](const std::vector<std::string>& v, const char* name) {
    return std::find(v.begin(), v.end(), name) != v.end();
  };
  for (const char* name : {"settings_page_dark", "settings_sign_in", "settings_copy",
                           "settings_clear_history", "history_clear"})
    EXPECT_TRUE(has(sync, name)) << name;
  for (const char* name : {"settings_state", "settings_set", "settings_autostart", "settings_open",
                           "settings_account", "settings_words", "settings_words_set",
                           "history_page", "history_delete", "settings_sign_out"})
    EXPECT_TRUE(has(async, name)) << name;
}

}  // namespace
}  // namespace tolvi::lib
