#include "account/session_tokens.h"

#include "account/secure_store.h"
#include "account/refresh.h"
#include "build_config.h"

namespace tolvi::auth_flow {

StoredSession stored_session(auth::MayPrompt prompt) {
  if (auto token = auth::current_access_token(prompt)) return {true, std::move(token)};
  return {auth::read_session_entry(auth::kRefreshTokenEntry, prompt).has_value(), std::nullopt};
}

rt::Task<std::optional<std::string>> access_token_for_request(std::string api_base,
                                                              auth::MayPrompt prompt) {
  auth::RefreshOutcome outcome = co_await fresh_access_token(std::move(api_base), prompt);
  if (outcome.kind != auth::RefreshOutcome::Kind::Renewed) co_return std::nullopt;
  co_return std::move(outcome.text);
}

std::expected<void, std::string> store_sign_in_tokens(const std::string& access,
                                                      const std::optional<std::string>& refresh) {
  std::optional<std::string_view> refresh_view;
  if (refresh) refresh_view = *refresh;
  return auth::store_new_session(access, refresh_view);
}

}  // namespace tolvi::auth_flow
