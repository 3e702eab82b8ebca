#pragma once
// Fills the dictation engine's links to the key machine (its level thread reconciles the held
// keys; a hold on its way counts as dictating) and to the answers the ready cue needs.

#include <functional>
#include <optional>
#include <string>

namespace tolvi::hotkeys {

// Empty functions leave those links as they are.
void link_engine(std::function<bool()> signed_in = {},
                 std::function<std::optional<std::string>()> dictation_off_reason = {});

}  // namespace tolvi::hotkeys
