#pragma once
// Plan hand-offs: the checkout and billing-portal addresses asked of the service, the signed-in
// hand-off to the web site, and the plain page when neither is to be had.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rt/runtime.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::plan {

inline constexpr std::chrono::seconds kPlanTimeout{15};
inline constexpr std::chrono::seconds kHandoffTimeout{3};

// The outcome of a plan request.
struct Address {
  std::string url;
};
struct Refusal {
  std::string text;
};
struct NoAnswer {};
using PlanOutcome = std::variant<Address, Refusal, NoAnswer>;

// Success, or the sentence the page (or the log) gets.
using Result = std::expected<void, std::string>;

// What a plan answer of `status` with `body` comes to (the body is read as JSON; unreadable
// JSON counts as null).
PlanOutcome read_plan_answer(unsigned status, std::string_view body);

// POSTs `body` to /api/v1/dictation/{what} with a fresh token (15 s).
rt::Task<PlanOutcome> plan_request(std::string what, nlohmann::json body);

// "/checkout?plan=" followed by the plan's ASCII letters and digits.
std::string checkout_path(std::string_view plan);
// Whether a hand-off answer of `status` with `body` gives an address on the web site's
// "/handoff?" page; that address.
std::optional<std::string> read_handoff_answer(unsigned status, std::string_view body,
                                               std::string_view web_origin);
// The plain page for `next`: "/pricing" for checkout and pricing, "/account" otherwise.
std::string plain_page(std::string_view next, std::string_view web_origin);

// Opens a signed-in hand-off to `next` on the web site, or the plain page; at most 3 s in all
// before the plain page.
rt::Task<Result> web_handoff(std::string next);
rt::Task<Result> checkout(std::string plan);
rt::Task<Result> plan_portal();

// Command bodies: null when a page was opened, else the failure text.
rt::Task<std::expected<nlohmann::ordered_json, std::string>> plan_checkout_command(
    std::string plan);
rt::Task<std::expected<nlohmann::ordered_json, std::string>> plan_portal_command();

// The pill's upgrade: the checkout of "pro"; on failure the settings window on "general".
rt::Task<void> upgrade_from_pill(shell::App* app);
void spawn_pill_upgrade(shell::App* app);

}  // namespace tolvi::plan
