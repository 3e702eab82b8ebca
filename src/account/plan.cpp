#include "account/plan.h"

#include "account/hooks.h"
#include "util/call_trace.h"
#include "net/service.h"
#include "util/open_link.h"
#include "account/session_tokens.h"
#include "util/log.h"

namespace tolvi::plan {

namespace {

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

nlohmann::json read_json_or_null(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  return doc.is_discarded() ? nlohmann::json() : doc;
}

const std::string* text_member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

rt::Task<std::expected<net::Response, std::string>> post_json(std::string url, std::string token,
                                                              nlohmann::json body,
                                                              std::chrono::seconds limit) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("authorization", "Bearer " + token);
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.content_type = "application/json";
  request.timeout = limit;
  lib::ensure_http_client();
  auto send = [](net::Request r) { return lib::shared_http_client().send(r); };
  co_return co_await rt::blocking(std::move(send), std::move(request));
}

// The hand-off's address, when the service gives a usable one; none otherwise.
rt::Task<std::optional<std::string>> ask_handoff(std::string next) {
  const std::string api_base = lib::api_base();
  // Asked for by the user: a locked keyring may be unlocked for it.
  auto token = co_await auth_flow::access_token_for_request(api_base, auth::MayPrompt::Yes);
  if (!token) co_return std::nullopt;
  nlohmann::json body = {{"next", std::move(next)}};
  auto answer = co_await post_json(lib::endpoint_url("/api/v1/oauth/web-handoff"),
                                   std::move(*token), std::move(body), kHandoffTimeout);
  if (!answer) co_return std::nullopt;
  co_return read_handoff_answer(answer->status, answer->body, lib::web_origin());
}

Result open(std::string_view url) {
  call_trace::note("open_link");
  return lib::open_link(url);
}

}  // namespace

PlanOutcome read_plan_answer(unsigned status, std::string_view body) {
  const nlohmann::json doc = read_json_or_null(body);
  if (status >= 200 && status <= 299) {
    const std::string* url = text_member(doc, "url");
    if (url && url->size() >= 8 && starts_with(*url, "https://")) return Address{*url};
    return NoAnswer{};
  }
  const std::string* error = text_member(doc, "error");
  if (error && !error->empty() && error->size() <= 399) return Refusal{*error};
  return NoAnswer{};
}

rt::Task<PlanOutcome> plan_request(std::string what, nlohmann::json body) {
  auto token = co_await auth_flow::access_token_for_request(lib::api_base(), auth::MayPrompt::Yes);
  if (!token) co_return NoAnswer{};
  auto answer = co_await post_json(lib::endpoint_url("/api/v1/dictation/" + what),
                                   std::move(*token), std::move(body), kPlanTimeout);
  if (!answer) co_return NoAnswer{};
  co_return read_plan_answer(answer->status, answer->body);
}

std::string checkout_path(std::string_view plan) {
  std::string path = "/checkout?plan=";
  for (char c : plan) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) path += c;
  }
  return path;
}

std::optional<std::string> read_handoff_answer(unsigned status, std::string_view body,
                                               std::string_view web_origin) {
  if (status != 200) return std::nullopt;
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  const std::string* url = text_member(doc, "url");
  if (url == nullptr || !starts_with(*url, "https://")) return std::nullopt;
  const std::string page = without_trailing_slashes(std::string(web_origin)) + "/handoff?";
  if (!starts_with(*url, page)) return std::nullopt;
  return *url;
}

std::string plain_page(std::string_view next, std::string_view web_origin) {
  const bool pricing = starts_with(next, "/checkout") || starts_with(next, "/pricing");
  return without_trailing_slashes(std::string(web_origin)) + (pricing ? "/pricing" : "/account");
}

rt::Task<Result> web_handoff(std::string next) {
  // Token, request and answer together get 3 s; a slower attempt (a token refresh included) is
  // abandoned, which gives back whatever it held.
  std::optional<std::string> url;
  try {
    auto attempt = co_await rt::timeout(kHandoffTimeout, ask_handoff(next));
    if (attempt) url = std::move(*attempt);
  } catch (const std::exception&) {
    url.reset();
  }
  if (url) co_return open(*url);
  util::log("[plan] no handoff for {}: the plain page", next.substr(0, next.find('?')));
  co_return open(plain_page(next, lib::web_origin()));
}

rt::Task<Result> checkout(std::string plan) {
  nlohmann::json body = {{"plan", plan}};
  PlanOutcome outcome = co_await plan_request("checkout", std::move(body));
  if (auto* address = std::get_if<Address>(&outcome)) co_return open(address->url);
  if (auto* refusal = std::get_if<Refusal>(&outcome)) {
    co_return std::unexpected(refusal->text);
  }
  co_return co_await web_handoff(checkout_path(plan));
}

rt::Task<Result> plan_portal() {
  PlanOutcome outcome = co_await plan_request("portal", nlohmann::json::object());
  if (auto* address = std::get_if<Address>(&outcome)) co_return open(address->url);
  if (auto* refusal = std::get_if<Refusal>(&outcome)) {
    co_return std::unexpected(refusal->text);
  }
  co_return co_await web_handoff("/account");
}

rt::Task<std::expected<nlohmann::ordered_json, std::string>> plan_checkout_command(
    std::string plan) {
  Result r = co_await checkout(std::move(plan));
  if (!r) co_return std::unexpected(r.error());
  co_return nlohmann::json();
}

rt::Task<std::expected<nlohmann::ordered_json, std::string>> plan_portal_command() {
  Result r = co_await plan_portal();
  if (!r) co_return std::unexpected(r.error());
  co_return nlohmann::json();
}

rt::Task<void> upgrade_from_pill(shell::App* app) {
  Result r = co_await checkout("pro");
  if (r) co_return;
  util::log("[plan] upgrade from the pill was not opened: {}", r.error());
  call_trace::note("open_settings:general");
  hooks::open_settings(app, "general");
}

void spawn_pill_upgrade(shell::App* app) {
  rt::spawn([app]() { return upgrade_from_pill(app); });
}

}  // namespace tolvi::plan
