#pragma once
// Whether the service can be reached: the one flag, the recording of its changes, and the health
// loop that asks the service over and over.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/runtime.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::dictation {

// True while the service can be reached (true at start). Written only by set_online.
extern std::atomic<bool> ONLINE;

// Records the state; on a change (and only then, exactly once however many callers race) logs
// it, refreshes the tray, tells an open hold's pill and, when the service is back, opens a
// sign-in asked for meanwhile and starts sending what was kept.
void set_online(shell::App* app, bool online);

}  // namespace tolvi::dictation

namespace tolvi::offline {

inline constexpr std::chrono::seconds kHealthTimeout{5};
inline constexpr std::chrono::seconds kHealthyDelay{300};

// OFFLINE_WAKE, made on first use: a notify-one signal that remembers one pending wake.
rt::Notify& wake_sender();

// The API base without its trailing "/", then "/api/v1/health".
std::string health_url(std::string_view api_base);
// The wait after a failed check, by the number of failures before it: 2, 5, 10, then 30 s.
std::chrono::seconds failure_delay(std::uint32_t failures_before);

// One check: true when any answer arrived within 5 s, whatever its status.
rt::Task<bool> check_health(std::string url);

// The health loop: checks at once, then every 300 s while answered and after 2, 5, 10, 30 s ...
// while not; a wake ends the current wait. Never ends.
rt::Task<void> health_loop(shell::App* app);

// The number of saved dictations waiting (0 without a pending folder or history key).
std::size_t saved_count();
// Whether a saved dictation waits in the pending folder, read without the key (never a wait on
// the keyring).
bool any_saved();

}  // namespace tolvi::offline
