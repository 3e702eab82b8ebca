#pragma once
// The session task of a live session and the pieces around it (see live_task.cpp).

#include <memory>
#include <string>

#include "dictation/live_session.h"
#include "rt/runtime.h"

namespace tolvi::dictation_live {

// Runs the session's sockets one after another until it ends; started by open_session only.
rt::Task<void> drive_live_session(std::string api_origin, std::shared_ptr<LiveSession> session);
// Starts drive_live_session on the runtime and forgets it.
void spawn_live_task(std::string api_origin, std::shared_ptr<LiveSession> session);

// Replaces the session's error text.
void set_error(LiveSession& session, std::string text);

// LAST_ACTIVITY = now: the idle time's fallback counts from here.
void note_activity();

}  // namespace tolvi::dictation_live
