#include "dictation/pill_calls.h"

#include "util/log.h"

namespace tolvi::dictation {

// The pill window and its notices come with the pill; until then the calls are only logged.
void show_pill(shell::App*, const nlohmann::json& first_state, std::optional<WindowPid>,
               std::uint64_t hold) {
  util::log("[dictation] pill not built yet: show {} for hold {}",
            first_state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), hold);
}

void show_outcome_notice(shell::App*, const DictationOutcome& outcome, std::uint64_t hold) {
  util::log("[dictation] pill not built yet: notice {} for hold {}", outcome_reason(outcome), hold);
}

}  // namespace tolvi::dictation
