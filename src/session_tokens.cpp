#include "session_tokens.h"

#include "lib.h"

namespace tolvi::auth_flow {

bool signed_in() {
  return lib::token_override() != nullptr;
}

rt::Task<std::optional<std::string>> access_token_for_request(std::string) {
  if (const std::string* t = lib::token_override()) co_return *t;
  co_return std::nullopt;
}

std::expected<void, std::string> store_sign_in_tokens(const std::string&,
                                                      const std::optional<std::string>&) {
  return std::unexpected(std::string("the secure store is not available"));
}

}  // namespace tolvi::auth_flow
