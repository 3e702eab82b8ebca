#pragma once
// The live speech session, as far as the account and service layer calls it.

#include <optional>
#include <string>
#include <string_view>

namespace tolvi::dictation_live {

// Prepares a warm live session after start-up or a sign-in.
void warm_start(std::string api_base);

// The user's language setting when set and not empty, else the organisation's when set and not
// empty, else none.
std::optional<std::string> effective_language();

// Each line's words joined by single spaces, the lines joined by "\n", the whole trimmed.
std::string tidy_lines(std::string_view text);

}  // namespace tolvi::dictation_live
