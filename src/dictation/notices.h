#pragma once
// Outcome notices: how a hold that did not end in typed words is told on the pill (a calm note, a
// "copied" state or an error row), and the timer that takes a notice down, pausing while the
// pointer rests on the pill. Also the live words of a hold and the open hold's age.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/outcome.h"
#include "rt/clock.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::dictation {

// A "done" or "error" notice is up and its timer runs.
extern std::atomic<bool> NOTICE_SHOWN;
// The pointer rests on the pill: the notice's countdown pauses.
extern std::atomic<bool> NOTICE_POINTER;
// Counts notices; each timer serves only its own.
extern std::atomic<std::uint64_t> NOTICE_GENERATION;
// The word count of the latest dictation, written by the session after release.
extern std::atomic<std::uint64_t> LAST_WORD_COUNT;

// How long an error with `code` stays up, in ms.
std::uint64_t dismiss_ms(std::string_view code);

// The pill state that tells `outcome`; none for the outcomes that are never a notice (nothing
// heard, cancelled).
std::optional<nlohmann::json> notice_state(const DictationOutcome& outcome);

// One poll of a notice's hide timer, made after each 100 ms sleep.
struct NoticeTimer {
  std::uint64_t remaining_ms = 0;
  std::uint64_t generation = 0;
  std::uint64_t hold = 0;
};
enum class TimerTurn {
  Wait,  // sleep and poll again
  Stop,  // a newer notice, a dismissal or a newer hold took the pill: nothing to hide
  Hide,  // the time is up: hide the pill
};
TimerTurn notice_timer_turn(NoticeTimer& timer);
// The body of a notice's timer thread.
void notice_hide_timer(shell::App* app, NoticeTimer timer);

// The time since the open hold began; none when no hold is open.
std::optional<rt::MonoClock::duration> open_hold_age();

}  // namespace tolvi::dictation
