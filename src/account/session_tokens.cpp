#include "account/session_tokens.h"

#include "account/secure_store.h"
#include "account/refresh.h"
#include "build_config.h"

namespace tolvi::auth_flow {

bool signed_in() {
  return auth::read_session_entry(auth::kRefreshTokenEntry).has_value() ||
         auth::current_access_token().has_value();
}

rt::Task<std::optional<std::string>> access_token_for_request(std::string api_base) {
  auth::RefreshOutcome outcome = co_await fresh_access_token(std::move(api_base));
  if (outcome.kind != auth::RefreshOutcome::Kind::Renewed) co_return std::nullopt;
  co_return std::move(outcome.text);
}

std::expected<void, std::string> store_sign_in_tokens(const std::string& access,
                                                      const std::optional<std::string>& refresh) {
  std::optional<std::string_view> refresh_view;
  if (refresh) refresh_view = *refresh;
  auto stored = auth::store_tokens(access, refresh_view);
  if (!stored) return std::unexpected(stored.error());
  if (!refresh) {
    if (auto account = auth::session_account(auth::kRefreshTokenEntry)) {
      auth::keychain_delete(build::kAppIdentifier, *account);
    }
  }
  return {};
}

}  // namespace tolvi::auth_flow
