#include "dictation.h"

namespace tolvi::dictation {

std::atomic<bool> LISTENING{false};
std::atomic<std::uint64_t> HOLD_COUNTER{0};

// The pill and its page come with the dictation engine.
void push_pill_state(shell::App*, const nlohmann::json&) {}
void show_note(shell::App*, std::string, bool) {}

}  // namespace tolvi::dictation
