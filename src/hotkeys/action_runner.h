#pragma once
// The action runner: the one thread that carries out what the key machine decided, in queue
// order. It reports each hold-key gesture to the settings page and calls the dictation engine;
// while keys are being tried on the settings page and that window has the focus, it only reports.

#include <nlohmann/json.hpp>

#include <optional>

#include "hotkeys/key_machine.h"
#include "util/queue.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::hotkeys {

// The thread body; returns once the action queue is closed.
void dispatch_action(Receiver<KeyMessage> actions, shell::App* app);

// The "hotkeys:fired" payload of an action; none for Ready and Retract.
std::optional<nlohmann::json> fired_payload(const Action& action);

}  // namespace tolvi::hotkeys
