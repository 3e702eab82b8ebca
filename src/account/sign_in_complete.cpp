// Completing a browser sign-in: the code exchange, storing the tokens and the sign-in cascade.

#include <libsoup/soup.h>

#include "account/org_config.h"
#include "account/sign_in.h"
#include "account/hooks.h"
#include "util/call_trace.h"
#include "net/service.h"
#include "account/session_tokens.h"
#include "util/log.h"
#include "util/strict_json.h"
#include "util/unicode.h"

namespace tolvi::auth_flow {

namespace {

constexpr auto kExchangeTimeout = std::chrono::seconds(20);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(const std::string& bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out = valid ? valid : "";
  g_free(valid);
  return out;
}

std::string status_text(unsigned status) {
  const char* phrase = soup_status_get_phrase(status);
  if (phrase == nullptr || *phrase == '\0') return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

}  // namespace

std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
  auto doc = util::parse_strict_json(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("the answer is not a JSON object"));
  TokenResponse tokens;
  const auto access = doc->find("access_token");
  if (access == doc->end()) return std::unexpected(std::string("missing field `access_token`"));
  if (!access->is_string()) return std::unexpected(std::string("`access_token` is not text"));
  tokens.access_token = access->get<std::string>();
  const auto refresh = doc->find("refresh_token");
  if (refresh != doc->end() && !refresh->is_null()) {
    if (!refresh->is_string()) return std::unexpected(std::string("`refresh_token` is not text"));
    tokens.refresh_token = refresh->get<std::string>();
  }
  return tokens;
}

rt::Task<std::expected<TokenResponse, std::string>> exchange_code(std::string api_base,
                                                                  std::string code,
                                                                  std::string verifier) {
  nlohmann::ordered_json body;
  body["client_id"] = kClientId;
  body["code"] = std::move(code);
  body["code_verifier"] = std::move(verifier);
  net::Request request;
  request.method = "POST";
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  request.url = api_base + "/api/v1/oauth/token";
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.content_type = "application/json";
  request.timeout = kExchangeTimeout;
  lib::ensure_http_client();
  auto send = [](net::Request r) { return lib::shared_http_client().send(r); };
  auto answer = co_await rt::blocking(std::move(send), std::move(request));
  if (!answer) {
    co_return std::unexpected(
        fmt::format("the sign-in server could not be reached: {}", answer.error()));
  }
  if (answer->status >= 200 && answer->status <= 299) {
    auto tokens = parse_token_response(answer->body);
    if (!tokens) {
      co_return std::unexpected(
          fmt::format("the sign-in response could not be read: {}", tokens.error()));
    }
    co_return std::move(*tokens);
  }
  const std::string text(util::trim_white_space(utf8_lossy(answer->body)));
  co_return std::unexpected(
      fmt::format("sign-in was refused ({}): {}", status_text(answer->status), text));
}

rt::Task<void> complete_sign_in(shell::App* app, std::string api_base, std::string code,
                                std::string verifier) {
  auto tokens = co_await exchange_code(api_base, std::move(code), std::move(verifier));
  if (!tokens) {
    util::log("[auth] sign-in failed: {}", tokens.error());
    notify(app, "Sign-in did not finish",
           "The server would not complete the sign-in, so you are still signed out. Choose Sign "
           "in again; if it keeps happening, check your connection.");
    call_trace::note("settings_changed");
    hooks::settings_changed(app);
    co_return;
  }
  // Without a refresh token in the answer, the stored one stays: the session can still be
  // renewed when the new access token runs out.
  // The keyring may be slow to answer (or hung): not on a runtime thread.
  auto store = rt::blocking(&store_sign_in_tokens, std::move(tokens->access_token),
                            std::move(tokens->refresh_token));
  auto stored = co_await std::move(store);
  if (!stored) {
    util::log("[auth] signed in, but the keychain refused to store it: {}", stored.error());
    notify(app, "Signed in, but it could not be kept",
           "This computer's keychain would not store the sign-in, so you will be asked again "
           "next time. Unlock your keychain, then choose Sign in again.");
    co_return;
  }
  util::log("[auth] signed in");
  co_await assist::fetch_config_if_signed_in();
  call_trace::note("warm_start");
  // It asks the X server how long the user has been idle.
  auto warm = rt::blocking(&hooks::warm_start, api_base);
  co_await std::move(warm);
  call_trace::note("tray_changed");
  hooks::tray_changed(app);
  call_trace::note("settings_changed");
  hooks::settings_changed(app);
  call_trace::note("open_settings:general");
  hooks::open_settings_by_itself(app, "general");
}

void start_completion(shell::App* app, std::string api_base, std::string code,
                      std::string verifier) {
  rt::spawn([app, api_base = std::move(api_base), code = std::move(code),
             verifier = std::move(verifier)]() mutable {
    return complete_sign_in(app, std::move(api_base), std::move(code), std::move(verifier));
  });
}

}  // namespace tolvi::auth_flow
