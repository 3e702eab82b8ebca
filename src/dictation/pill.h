#pragma once
// The pill window's calls as the hold uses them. The pill and its notices come with their own
// module; until then see not_built_yet.cpp.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "dictation/outcome.h"
#include "dictation/window_in_front.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::dictation {

// Set once the pill page has said "ready"; a reload clears it.
extern std::atomic<bool> PILL_PAGE_READY;

// Makes the hidden pill window labelled "dictation" when it does not exist; whether it exists.
// Main thread.
bool create_pill_window(shell::App* app);

// Shows the pill for a hold with its first state, the window in front at key down and the hold
// number. Any thread; returns at once.
void show_pill(shell::App* app, const nlohmann::json& state, std::optional<WindowInFront> window,
               std::uint64_t hold);

// Evaluates a script in the pill page at once (never queued); nothing without the window.
void eval_in_pill(shell::App* app, std::string script);

// Shows the notice of `outcome` for hold number `hold` on the pill.
void show_outcome_notice(shell::App* app, const DictationOutcome& outcome, std::uint64_t hold);

// The live session's words callback for a hold.
void on_first_words(shell::App* app, std::string words, bool polished);

}  // namespace tolvi::dictation
