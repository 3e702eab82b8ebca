// Every async command of the program's table, called from a page through the bridge: each answers
// exactly once, from its task, and the program goes on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fake/fake_brov.h"
#include "harness.h"
#include "program.h"
#include "account/token_override.h"
#include "app/startup.h"
#include "support/lines.h"

namespace tolvi::testing {
namespace {

TEST(AsyncCommands, EachAnswersOnceThroughTheBridgeAndTheProgramGoesOn) {
  fake::FakeBrov brov;
  brov.start();
  brov.point_client_here();
  lib::set_token_override("tok-1");
  // The plan requests are refused: their bodies reach an answer without a browser.
  const auto refused = fake::Answer::json(403, R"({"error":"No plan changes today."})");
  brov.answer("POST", "/api/v1/dictation/checkout", refused);
  brov.answer("POST", "/api/v1/dictation/portal", refused);
  // A body that opens a page reaches only a stand-in browser.
  install_browser_stand_in();

  // Echoed too: a line just before the process ends says why it ended.
  LogCapture log(/*echo=*/true);

  // Arguments that get a command past its argument check; the others are called with none.
  const std::map<std::string, Json> args = {{"plan_checkout", {{"plan", "pro"}}}};
  // Answers known in advance; every other command only has to answer.
  const std::map<std::string, Json> expected = {
      {"plan_checkout", {{"err", "No plan changes today."}}},
      {"plan_checkout bare", {{"err", "command plan_checkout missing required key plan"}}},
      {"plan_portal", {{"err", "No plan changes today."}}},
  };

  auto table = lib::make_dispatcher();
  ASSERT_TRUE(table.has_value()) << table.error();
  const std::vector<std::string> names = table->names(lib::Runs::Async);
  ASSERT_FALSE(names.empty());
  // [label, command, payload]: each command with its arguments, and without them where it has some.
  Json calls = Json::array();
  std::vector<std::string> labels;
  for (const auto& name : names) {
    calls.push_back(Json::array({name, name, args.contains(name) ? args.at(name) : Json::object()}));
    labels.push_back(name);
    if (args.contains(name)) {
      calls.push_back(Json::array({name + " bare", name, Json::object()}));
      labels.push_back(name + " bare");
    }
  }

  Harness h;
  h.assets["/a.html"] = page("a.js");
  h.assets["/a.js"] = "const calls = " + calls.dump() + ";\n" + R"JS(
(async () => {
  // All at once, as a busy page would call them.
  await Promise.all(calls.map(([label, name, args]) => attempt(label, name, args)));
  await report('end', true);
})();
)JS";
  std::map<std::string, int> answers;
  h.extra = [&answers](shell::Call& c, shell::App&) {
    if (c.command == "report") ++answers[c.args.value("name", "")];
    return false;
  };
  h.done = [](Harness& x) { return x.reports.contains("end"); };
  h.start = [](shell::App& app) { ASSERT_TRUE(app.create_window(window("settings", "a.html"))); };
  ASSERT_EQ(h.run(), 0);
  const std::vector<std::string> logs = log.lines();

  for (const auto& [label, want] : expected)
    EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label;
  for (const auto& label : labels) {
    SCOPED_TRACE(label);
    EXPECT_EQ(answers[label], 1);
    const Json& got = h.reports[label];
    ASSERT_TRUE(got.is_object() && got.size() == 1 && (got.contains("ok") || got.contains("err")))
        << got;
    if (got.contains("err")) {
      EXPECT_NE(got["err"], "the command ended without an answer");
      EXPECT_NE(got["err"], "the command failed");
    }
    if (expected.contains(label)) {
      EXPECT_EQ(got, expected.at(label));
    }
  }
  for (const auto& line : logs) EXPECT_FALSE(line.starts_with("[app] a background task failed")) << line;
}

}  // namespace
}  // namespace tolvi::testing
