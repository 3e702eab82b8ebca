#pragma once
// The live speech session, as far as the account and service layer calls it.

#include <optional>
#include <string>
#include <string_view>

namespace tolvi::dictation_live {

// Prepares a warm live session after start-up or a sign-in.
void warm_start(std::string api_base);

}  // namespace tolvi::dictation_live
