#include "dictation/engine.h"

#include "util/log.h"

namespace tolvi::dictation {

std::atomic<bool> LISTENING{false};

// The pill and its page come with the dictation engine.
void push_pill_state(shell::App*, const nlohmann::json&) {}
void show_note(shell::App*, std::string, bool) {}

// The hold controller and paste last come with the dictation engine; until then a press only
// leaves a trace.
void toggle_dictation(shell::App*) {
  util::log("[dictation] start and stop asked for");
}
void ask_paste_last(shell::App*, bool from_tray) {
  util::log("[dictation] paste last asked for{}", from_tray ? " from the tray" : "");
}

}  // namespace tolvi::dictation
