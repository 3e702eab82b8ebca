#pragma once
// The dictation engine's entry points for the rest of the program (setup, key shortcuts, tray);
// their bodies live in hold.cpp, pill.cpp and paste_last.cpp, whose headers declare them too.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "account/online.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::dictation {

// True while a hold is open.
extern std::atomic<bool> LISTENING;
// The number of holds started; delayed pill work compares it with the hold it was made for.
extern std::atomic<std::uint64_t> HOLD_COUNTER;

// Whether a hold is open or coming (the dictate chord is down, or a first tap may still become a
// double tap) or words of one are still on their way to the application in front.
bool dictating();

// Hands one state to the pill page (queued until the page is ready).
void push_pill_state(shell::App* app, const nlohmann::json& state);

// Shows a short note on the pill at the window in front.
void show_note(shell::App* app, std::string text, bool good);

// Starts a hands-free dictation, or stops the one that runs (the toggle shortcut).
void toggle_dictation(shell::App* app);

// Types the last dictation again (the paste-last shortcut, or the tray when `from_tray`).
void ask_paste_last(shell::App* app, bool from_tray);

}  // namespace tolvi::dictation
