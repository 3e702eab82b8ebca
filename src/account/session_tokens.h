#pragma once
// What the account layer's network parts need of the signed-in session: whether one is stored,
// a fresh access token just before a request, storing a new sign-in, and forgetting it.

#include <expected>
#include <optional>
#include <string>

#include "account/secure_store.h"
#include "rt/runtime.h"

namespace tolvi::auth_flow {

// The stored session as background work sees it, read in as few keyring lookups as the answer
// allows: a usable access token answers both questions in one.
struct StoredSession {
  // A refresh token is stored, or a usable access token.
  bool signed_in = false;
  // The access token while it is usable (auth::current_access_token).
  std::optional<std::string> access_token;
};
// Blocks on the keyring: call it on the blocking pool. `prompt`: whether a locked keyring may be
// unlocked for it (only after a user action).
StoredSession stored_session(auth::MayPrompt prompt);

// A fresh access token for one request; none when none can be had (the reason is logged by the
// token layer).
rt::Task<std::optional<std::string>> access_token_for_request(std::string api_base,
                                                              auth::MayPrompt prompt);

// Stores a fresh sign-in's tokens as a new session. Without a refresh token in the answer, the
// one stored before stays as it is; only the access token is replaced.
std::expected<void, std::string> store_sign_in_tokens(const std::string& access,
                                                      const std::optional<std::string>& refresh);

}  // namespace tolvi::auth_flow
