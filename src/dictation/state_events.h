#pragma once
// The dictation phase events and the application-wide emit the engine uses.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvi::shell {
class App;
}

namespace tolvi::dictation {

// "dictation://state" with a phase ("listening", "cancelled", "writing" ...).
void emit_state(shell::App* app, std::string_view phase, std::optional<std::uint64_t> words,
                std::optional<std::string> reason);

// Emits `event` with `payload` to every window; errors are dropped.
void emit_event(shell::App* app, std::string event, nlohmann::json payload);

}  // namespace tolvi::dictation
