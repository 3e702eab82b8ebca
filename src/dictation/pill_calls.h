#pragma once
// What other parts of the program ask of the pill beyond its states: showing it for a hold and
// showing an outcome's notice.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

#include "dictation/outcome.h"
#include "dictation/typing.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::dictation {

// Shows the pill with `first_state` at the window in front, for hold number `hold`.
void show_pill(shell::App* app, const nlohmann::json& first_state, std::optional<WindowPid> front,
               std::uint64_t hold);

// Shows the outcome's notice on the pill; a newer hold than `hold` drops its hide.
void show_outcome_notice(shell::App* app, const DictationOutcome& outcome, std::uint64_t hold);

}  // namespace tolvi::dictation
