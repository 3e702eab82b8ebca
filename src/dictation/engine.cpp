#include "dictation/engine.h"

#include "util/log.h"

namespace tolvi::dictation {

// Paste last comes with its own module; until then a press only leaves a trace.
void ask_paste_last(shell::App*, bool from_tray) {
  util::log("[dictation] paste last asked for{}", from_tray ? " from the tray" : "");
}

}  // namespace tolvi::dictation
