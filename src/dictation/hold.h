#pragma once
// The hold controller: opens one dictation hold (every refusal, the pill, the microphone, the
// live session, the waits for the microphone and for sound) and ends it (the quiet-hold rule,
// the silent-hold count, the hand-over to the session after release). Everything runs on the
// calling thread; HOLD_SLOT serialises the callers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "dictation/capture.h"
#include "dictation/recorder.h"
#include "dictation/window_in_front.h"
#include "rt/clock.h"

namespace tolvi::shell {
class App;
}
namespace tolvi::dictation_live {
struct LiveSession;
}

namespace tolvi::dictation {

// The one open hold.
struct HoldSession {
  std::optional<WindowInFront> window;
  CaptureStop stop_capture;
  rt::MonoClock::time_point started;
  std::shared_ptr<Recorder> recorder;
  std::uint64_t hold = 0;
  std::shared_ptr<dictation_live::LiveSession> live;
};

struct HoldSlot {
  std::mutex mutex;
  std::optional<HoldSession> session;
};
// Never destroyed: threads of a hold may outlive main().
extern HoldSlot& HOLD_SLOT;

struct KeyDownAt {
  std::mutex mutex;
  std::optional<rt::MonoClock::time_point> at;
};
extern KeyDownAt& KEY_DOWN_AT;

// Millisecond stamps of recent accepted starts (the stuck-key guard).
struct RecentStarts {
  std::mutex mutex;
  std::deque<std::uint64_t> stamps;
};
extern RecentStarts& RECENT_STARTS;

extern std::atomic<bool> LISTENING;
extern std::atomic<bool> WORDS_PENDING;
extern std::atomic<bool> WAITING_ON_SERVER;
// The hold whose words are typed and now wait only for their paste's verdict (0: none).
extern std::atomic<std::uint64_t> VERDICT_AWAITED;
extern std::atomic<std::uint64_t> HOLD_COUNTER;
extern std::atomic<bool> HANDS_FREE_NEXT;
extern std::atomic<bool> HANDS_FREE;
extern std::atomic<bool> FIRST_WORDS_SEEN;
extern std::atomic<bool> CANCEL_WRITING;
extern std::atomic<std::uint32_t> SILENT_HOLDS;

// HOLD_SLOT under its lock.
class SessionGuard {
 public:
  explicit SessionGuard(HoldSlot& slot) : lock_(slot.mutex), slot_(&slot.session) {}
  std::optional<HoldSession>& operator*() const { return *slot_; }
  std::optional<HoldSession>* operator->() const { return slot_; }
  // Lets go of the slot early; the guard must not be used after.
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  std::optional<HoldSession>* slot_;
};
SessionGuard lock_session();

class RecentStartsGuard {
 public:
  explicit RecentStartsGuard(RecentStarts& r) : lock_(r.mutex), stamps_(&r.stamps) {}
  std::deque<std::uint64_t>& operator*() const { return *stamps_; }
  std::deque<std::uint64_t>* operator->() const { return stamps_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::deque<std::uint64_t>* stamps_;
};
RecentStartsGuard lock_recent_starts();

// Start (true) a hold, or end the open one normally (false).
void start_dictation(shell::App* app, bool start);
// Ends (false) or cancels (true) the open hold.
void stop_dictation(shell::App* app, bool cancel);
// Refreshes the tray when hands-free listening began or ended since it was last told: its
// dictate item starts and stops hands-free dictation, so a plain hold's start and end leave it
// alone. Called after each change of LISTENING or HANDS_FREE.
void hands_free_changed(shell::App* app);
// Hands-free start or stop on a thread of its own; returns at once.
void toggle_dictation(shell::App* app);
// The key-down cue: the pill's "ready" (true) or "retract" (false).
void pill_ready_or_retract(shell::App* app, bool ready);
// The orderly quit: ends an open hold, waits for the words on their way to be typed and kept
// (what waits for the keyring's key, while the keyring is asked for it), says what could not be
// kept, puts the user's clipboard back and offers it to clipboard managers, all within `limit`
// (while the program holds the clipboard, its last 2 s are the clipboard's), then asks the
// application to exit. The tray's Quit waits up to 12 s, a quit signal a few seconds.
void quit_after_words(shell::App* app,
                      std::chrono::milliseconds limit = std::chrono::seconds(12));
// The quit's bound, by whatever road it came: on a thread of its own, ends the process with
// `end(status)` once `bound` has passed, whatever the quit still waits for. Returns at once.
void end_quit_within(std::chrono::seconds bound, void (*end)(int), int status);
// False when BROV_DICTATION_SOUNDS is "0"; else the sounds setting.
bool sounds_on();

// What a release recorded, by the quiet-hold rule.
enum class ReleaseKind { Quiet, Silence, Speech };
// The quiet-hold rule over the 16 kHz PCM clip of a hold held for `held_ms`; with live words
// seen the frame test is skipped.
ReleaseKind classify_release(std::span<const std::int16_t> clip, std::uint64_t held_ms,
                             bool first_words_seen);

}  // namespace tolvi::dictation
