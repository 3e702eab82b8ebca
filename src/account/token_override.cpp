#include "account/token_override.h"

#include "util/once.h"

namespace tolvi::lib {

namespace {
util::OnceCell<std::string> g_token_override;  // TOKEN_OVERRIDE
}  // namespace

void set_token_override(std::string token) {
  g_token_override.set(std::move(token));
}

const std::string* token_override() {
  return g_token_override.get();
}

}  // namespace tolvi::lib
