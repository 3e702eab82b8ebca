#pragma once
// The access token that the self-test brings with `--token-file`: when set, it stands in for
// the stored session.

#include <string>

namespace tolvi::lib {

// Sets the token once; later calls keep the first value.
void set_token_override(std::string token);
// nullptr when none was given.
const std::string* token_override();

}  // namespace tolvi::lib
