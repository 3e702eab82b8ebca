#pragma once
// The secure store (desktop keyring through the Secret Service, with a file fallback in the
// data folder's vault/) and the signed-in session's tokens.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvi::auth {

// The result of reading a secret.
struct KeychainValue {
  enum class Kind { Found, NotFound, Err };
  Kind kind = Kind::NotFound;
  // The secret when Found, the sentence saying why it could not be read when Err.
  std::string text;

  static KeychainValue found(std::string secret) { return {Kind::Found, std::move(secret)}; }
  static KeychainValue not_found() { return {Kind::NotFound, {}}; }
  static KeychainValue err(std::string sentence) { return {Kind::Err, std::move(sentence)}; }
  bool operator==(const KeychainValue&) const = default;
};

// Success, or the sentence saying why the secret could not be kept.
using WriteResult = std::expected<void, std::string>;

inline constexpr std::string_view kAccessTokenEntry = "access_token";
inline constexpr std::string_view kRefreshTokenEntry = "refresh_token";

// Reads a secret: the keyring first, then the vault file.
KeychainValue keychain_read(std::string_view service, std::string_view account);
// Writes a secret to the keyring (removing a vault file of the pair), or to the vault file when
// the keyring refuses.
WriteResult keychain_write(std::string_view service, std::string_view account,
                           std::string_view secret);
// Deletes the keyring item and the vault file of the pair; failures are ignored.
void keychain_delete(std::string_view service, std::string_view account);
// The vault file of the pair; none when HOME is not set.
std::optional<std::filesystem::path> vault_path(std::string_view service,
                                                std::string_view account);

}  // namespace tolvi::auth
