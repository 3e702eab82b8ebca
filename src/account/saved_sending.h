#pragma once
// Sending the saved dictations and queued account settings, as the health loop starts it.

#include "rt/runtime.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::offline {

// Sends the saved dictations (automatic sends only recent ones); ends when done.
rt::Task<void> send_saved_clips(shell::App* app, bool manual);

// Starts the flush (queued account settings, then saved dictations) as a task of its own.
void spawn_flush(shell::App* app);

}  // namespace tolvi::offline
