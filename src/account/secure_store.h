#pragma once
// The secure store (desktop keyring through the Secret Service, with a file fallback in the
// data folder's vault/) and the signed-in session's tokens.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/auth_prompt.h"
#include "rt/runtime.h"

namespace tolvi::auth {

// The result of reading a secret.
struct KeychainValue {
  enum class Kind { Found, NotFound, Err };
  Kind kind = Kind::NotFound;
  // The secret when Found, the sentence saying why it could not be read when Err.
  std::string text;
  // Err only: the keyring did not answer at all (it hangs, or is still coming up), where one that
  // refused (locked) or a desktop without a keyring says no more either.
  bool unanswered = false;

  static KeychainValue found(std::string secret) { return {Kind::Found, std::move(secret)}; }
  static KeychainValue not_found() { return {Kind::NotFound, {}}; }
  static KeychainValue err(std::string sentence) { return {Kind::Err, std::move(sentence)}; }
  static KeychainValue no_answer(std::string sentence) {
    return {Kind::Err, std::move(sentence), true};
  }
  bool operator==(const KeychainValue&) const = default;
};

// Success, or the sentence saying why the secret could not be kept.
using WriteResult = std::expected<void, std::string>;

inline constexpr std::string_view kAccessTokenEntry = "access_token";
inline constexpr std::string_view kRefreshTokenEntry = "refresh_token";

// Reads a secret: the keyring first, then the vault file.
KeychainValue keychain_read(std::string_view service, std::string_view account, MayPrompt prompt);
// Writes a secret to the keyring (removing a vault file of the pair), or to the vault file when
// the keyring refuses. Without `prompt` the keyring is used only when its default collection is
// there and unlocked: making or unlocking one asks the user, and nobody may be there to answer.
WriteResult keychain_write(std::string_view service, std::string_view account,
                           std::string_view secret, MayPrompt prompt = MayPrompt::Yes);
// Deletes the keyring item and the vault file of the pair. A missing item or file is no failure;
// anything else that leaves the secret in place is, with the sentence saying why.
WriteResult keychain_delete(std::string_view service, std::string_view account);
// The vault file of the pair; none when HOME is not set.
std::optional<std::filesystem::path> vault_path(std::string_view service, std::string_view account);
// Whether a call to the keyring (its connection's opening included) waits for its answer now, on
// any thread.
bool keyring_call_under_way();

// ---------------------------------------------------------------------------------------------
// The signed-in session.

// The answer to a request for a fresh access token.
struct RefreshOutcome {
  enum class Kind { Ended, Failed, Renewed };
  Kind kind = Kind::Failed;
  // The message when Ended (sign in again) or Failed (try again later); the access token when
  // Renewed.
  std::string text;

  static RefreshOutcome ended(std::string message) { return {Kind::Ended, std::move(message)}; }
  static RefreshOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static RefreshOutcome renewed(std::string token) { return {Kind::Renewed, std::move(token)}; }
  bool operator==(const RefreshOutcome&) const = default;
};

// The keyring account of a session entry: the entry, "@" and the API origin.
std::expected<std::string, std::string> session_account(std::string_view entry);
// The stored text of a session entry; none when it is absent or cannot be read.
std::optional<std::string> read_session_entry(std::string_view entry, MayPrompt prompt);
// The same, telling an absent entry from one that could not be read (a keyring that did not
// answer, or a locked one).
KeychainValue read_session_value(std::string_view entry, MayPrompt prompt);
WriteResult write_session_entry(std::string_view entry, std::string_view text);
// Writes the access token and then, when given and the first write succeeded, the refresh token.
WriteResult store_tokens(std::string_view access_token,
                         std::optional<std::string_view> refresh_token);
// Stores a new sign-in's tokens as a session of its own: a refresh of an earlier session that
// answers later stores nothing over them. Without a refresh token, a stored one stays.
WriteResult store_new_session(std::string_view access_token,
                              std::optional<std::string_view> refresh_token);

// The token override of the self-test when set; else the stored access token while it is more
// than 60 s from its expiry and fit to be sent as a header value. The token last read or stored
// is remembered while it is usable, so the keyring is asked only when there is none.
// Synchronous.
std::optional<std::string> current_access_token(MayPrompt prompt);
// The same, telling why there is none: NotFound when no usable access token is stored, Err when
// the keyring did not give it (it did not answer, or it is locked).
KeychainValue read_access_token(MayPrompt prompt);
// The `exp` claim of a JSON Web Token's payload (not verified); none when it cannot be read.
std::optional<std::int64_t> token_expiry(std::string_view token);
// The "email" text of a token's payload; none when it has none.
std::optional<std::string> token_email(std::string_view token);

// Asks the service for a new access token with the stored refresh token. Callers go through
// auth_flow::fresh_access_token, which lets one refresh run at a time. When the session was
// forgotten or replaced by a new sign-in meanwhile, the answer is dropped and the outcome is the
// stored session's token, if usable.
rt::Task<RefreshOutcome> refresh_session(std::string api_base, MayPrompt prompt);

// Deletes both session entries (keyring items and vault files). A refresh still in flight will
// store nothing. Stops at the first entry that could not be deleted and says why: the session
// then stays stored.
WriteResult forget_session();

}  // namespace tolvi::auth
