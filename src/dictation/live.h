#pragma once
// The live speech session, as far as the account and service layer calls it.

#include <optional>
#include <string>
#include <string_view>

#include "rt/runtime.h"

namespace tolvi::dictation_live {

// Prepares a warm live session after start-up or a sign-in.
void warm_start(std::string api_base);

// Runs for the life of the process: opens a session for the next press once someone is back at a
// computer that was left untouched.
rt::Task<void> watch_presence(std::string api_base);

}  // namespace tolvi::dictation_live
