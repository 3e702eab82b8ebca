#pragma once
// The session after release: turns a hold with speech into typed words.

#include <cstdint>

#include "dictation/hold.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::dictation {

// Runs the session for `hold` detached on the async runtime; returns at once. The hold's capture
// keeps running until the session lets go of its stop handle.
void spawn_session(HoldSession hold, shell::App* app, std::uint64_t held_ms, bool typing_shown);

}  // namespace tolvi::dictation
