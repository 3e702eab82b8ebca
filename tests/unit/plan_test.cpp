// How plan and hand-off answers are read.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "account/plan.h"

namespace {

namespace plan = tolvi::plan;

std::string describe(const plan::PlanOutcome& o) {
  if (auto* a = std::get_if<plan::Address>(&o)) return "address " + a->url;
  if (auto* r = std::get_if<plan::Refusal>(&o)) return "refusal " + r->text;
  return "none";
}

TEST(PlanAnswer, DecisionTable) {
  const std::string e399(399, 'e'), e400(400, 'e');
  struct Case {
    unsigned status;
    std::string body;
    std::string outcome;
  };
  const Case cases[] = {
      {200, R"({"url":"https://pay.example/x"})", "address https://pay.example/x"},
      {201, R"({"url":"https://"})", "address https://"},
      {200, R"({"url":"https:/"})", "none"},
      {299, R"({"url":"https://a"})", "address https://a"},
      {200, R"({"url":"HTTPS://pay.example/x"})", "none"},
      {200, R"({"url":"http://pay.example/x"})", "none"},
      {200, R"({"url":5})", "none"},
      {200, R"({})", "none"},
      {200, "not json", "none"},
      {200, R"({"error":"nope"})", "none"},
      {403, R"({"error":")" + e399 + R"("})", "refusal " + e399},
      {403, R"({"error":")" + e400 + R"("})", "none"},
      {403, R"({"error":""})", "none"},
      {402, R"({"url":"https://pay.example/x"})", "none"},
      {500, "<html>", "none"},
      {409, R"({"error":"Already on that plan."})", "refusal Already on that plan."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(plan::read_plan_answer(c.status, c.body)), c.outcome)
        << c.status << " " << c.body.substr(0, 40);
  }
}

TEST(PlanAnswer, CheckoutPathKeepsAsciiLettersAndDigits) {
  EXPECT_EQ(plan::checkout_path("pro"), "/checkout?plan=pro");
  EXPECT_EQ(plan::checkout_path("Team 5+ yearly"), "/checkout?plan=Team5yearly");
  EXPECT_EQ(plan::checkout_path("pr\xc3\xb6"), "/checkout?plan=pr");
  EXPECT_EQ(plan::checkout_path("+ -"), "/checkout?plan=");
}

TEST(PlanAnswer, HandoffAndPlainPages) {
  const std::string origin = "https://web.test//";
  struct Case {
    unsigned status;
    std::string body;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {200, R"({"url":"https://web.test/handoff?t=1"})", "https://web.test/handoff?t=1"},
      {201, R"({"url":"https://web.test/handoff?t=1"})", std::nullopt},
      {200, R"({"url":"https://web.test/account"})", std::nullopt},
      {200, R"({"url":"https://web.test.evil/handoff?t=1"})", std::nullopt},
      {200, R"({"url":"https://other.test/handoff?t=1"})", std::nullopt},
      {200, R"({"url":"http://web.test/handoff?t=1"})", std::nullopt},
      {200, "not json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan::read_handoff_answer(c.status, c.body, origin), c.url) << c.body;
  }
  EXPECT_EQ(plan::plain_page("/checkout?plan=pro", origin), "https://web.test/pricing");
  EXPECT_EQ(plan::plain_page("/pricing", origin), "https://web.test/pricing");
  EXPECT_EQ(plan::plain_page("/account", origin), "https://web.test/account");
  EXPECT_EQ(plan::plain_page("/other", "https://web.test"), "https://web.test/account");
}

}  // namespace
