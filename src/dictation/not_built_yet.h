#pragma once
// Test controls for the stand-ins of not_built_yet.cpp.

#include <optional>
#include <string>

namespace tolvi::not_built_yet::testing {

#ifdef TOLVI_TEST_HOOKS
// What the stand-ins answer: signed in, the dictation-off reason, the per-minute block.
void set_answers(bool signed_in, std::optional<std::string> off_reason, bool server_minute);
#endif

}  // namespace tolvi::not_built_yet::testing
