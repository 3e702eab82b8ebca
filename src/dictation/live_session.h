#pragma once
// The live speech session as the socket sees it: the shared record of one live connection, its
// words, the hold's link into it, the audio a session has sent, and the process-wide cells the
// socket reads and sets. The session task that runs the sockets drives these records.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "dictation/clip.h"
#include "rt/clock.h"
#include "rt/runtime.h"

namespace tolvi::dictation_live {

inline bool operator==(const Segment& a, const Segment& b) {
  return a.text == b.text && a.final == b.final;
}

// The words of one session, behind `LiveSession::words_mutex`.
struct LiveWords {
  std::string carried;  // final words of earlier sockets of this session
  std::string text;     // the server's latest "text"
  std::vector<Segment> segments;
  std::optional<std::string> polished_whole;
  std::optional<nlohmann::json> draft;
  std::map<std::uint64_t, std::string> polished_segments;
  std::uint64_t committed_bytes = 0;
  bool polish_expected = false;
  bool polish_early = false;
  bool names = false;
  bool polish_answered = false;
  bool final_after_end = false;
  bool end_sent = false;
  // The bytes of PCM16 audio this socket had sent when it sent the end: final words complete the
  // session only once their committed bytes cover them.
  std::uint64_t end_bytes = 0;

  bool operator==(const LiveWords&) const = default;
};

// What a hold puts into the session it streams into.
struct HoldLink {
  // The 16 kHz samples captured since the previous call (possibly none).
  std::function<std::vector<std::int16_t>()> pull_samples;
  // The session's words as one text after each change; from_polish for a polish answer.
  std::function<void(const std::string& text, bool from_polish)> on_words;
};

struct LiveSession {
  const char* feature = "";  // empty: "desktop_dictation"

  std::mutex hold_link_mutex;
  std::optional<HoldLink> hold_link;  // set once by the hold that takes the session

  std::mutex words_mutex;
  LiveWords words;

  std::mutex model_mutex;
  std::string model;

  std::mutex error_mutex;
  std::string error;

  std::atomic<std::uint32_t> reconnects{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> opened{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> lost_while_parked{false};
  std::atomic<bool> released{false};
  // The account whose token opened the socket signed out: it closes at once, sending nothing more.
  std::atomic<bool> signed_out{false};

  // Wakes the socket's loop, so that it acts on `released` at once rather than at its next tick.
  // Shared: the socket's own event callback may outlive the session.
  std::shared_ptr<rt::Notify> socket_wake = std::make_shared<rt::Notify>();
  // Signalled when the words change or the session closes: the session after release looks at
  // them as they come rather than at its next poll.
  rt::Notify words_changed;

  bool linked() {
    std::lock_guard lock(hold_link_mutex);
    return hold_link.has_value();
  }

  // A hold takes the session. The socket hears it at once: a parked socket sleeps until it has
  // something to do.
  void link(HoldLink link) {
    {
      std::lock_guard lock(hold_link_mutex);
      hold_link = std::move(link);
    }
    socket_wake->notify();
  }

  // The owner lets go: a linked socket sends the end, a parked one closes.
  void release() {
    released.store(true);
    socket_wake->notify();
  }

  // The owner lets go and the session is never reused.
  void release_failed() {
    released.store(true);
    failed.store(true);
    socket_wake->notify();
  }

  // The account signed out: the socket closes without sending the rest of the hold's audio or the
  // end, and no other socket opens for the session.
  void sign_out() {
    signed_out.store(true);
    release_failed();
  }
};

// A session kept warm for the next hold, and when it was parked.
struct ParkedSession {
  std::shared_ptr<LiveSession> session;
  rt::MonoClock::time_point parked_at;
};

struct LiveSlot {
  std::mutex mutex;
  std::optional<ParkedSession> parked;
};

// LIVE_SLOT: the one parked session; never destroyed.
extern LiveSlot& LIVE_SLOT;
// PARKED_LOSSES: parked sockets lost in a row.
extern std::atomic<std::uint32_t> PARKED_LOSSES;

// A new session whose task is already running.
std::shared_ptr<LiveSession> open_session(std::string api_origin, const char* feature);
// Readies a parked session for the next hold.
void park_socket(std::string api_origin);
// Parks a new session in place of the parked one: a socket takes the settings in force (the
// language) when it connects, so a change reaches the next hold only through a new socket.
void renew_parked_socket(std::string api_origin);
// A session born failed and closed: the hold's words come by the upload way.
std::shared_ptr<LiveSession> rate_limited_session(const char* feature);
// At sign-out: closes every session whose socket runs, each opened with the account's token, the
// parked one too; the next hold opens its own.
void close_sessions_at_sign_out();

// The audio of one session, owned by its session task and lent to each socket in turn.
struct SentAudio {
  std::vector<std::int16_t> samples;  // every sample pulled so far, 16 kHz mono
  std::vector<std::uint64_t> cuts;    // lengths of `samples` where a commit followed
  std::optional<rt::MonoClock::time_point> first_voice_at;
  std::uint64_t quiet_run = 0;
  float loudest = 0.0f;
  bool voiced_since_cut = false;
  std::uint64_t resend_from = 0;  // where the next socket's stream starts
};

// How one socket run ended.
struct SocketEnd {
  enum class Kind { Done, Retry, Fatal };
  Kind kind = Kind::Done;
  std::string text;

  static SocketEnd done() { return {Kind::Done, {}}; }
  static SocketEnd retry(std::string text) { return {Kind::Retry, std::move(text)}; }
  static SocketEnd fatal(std::string text) { return {Kind::Fatal, std::move(text)}; }
  bool operator==(const SocketEnd&) const = default;
};

// For test failure messages.
inline void PrintTo(const SocketEnd& end, std::ostream* os) {
  static const char* kinds[] = {"Done", "Retry", "Fatal"};
  *os << kinds[static_cast<int>(end.kind)] << " \"" << end.text << "\"";
}

// SERVER_MINUTE: until when no socket may be opened (the service's per-minute block).
void block_sockets_until(rt::MonoClock::time_point until);
bool server_minute_running();

// LIVE_AT_NEXT_INPUT: a parked session is wanted as soon as someone uses the computer again.
extern std::atomic<bool> LIVE_AT_NEXT_INPUT;
// Sets LIVE_AT_NEXT_INPUT and wakes the presence watch, which sleeps while nothing is wanted.
void want_live_at_next_input();
// Signalled each time LIVE_AT_NEXT_INPUT is set (a signal given while nobody waits is kept).
rt::Notify& live_wanted_signal();

// How long the user has not touched the computer, in whole seconds.
std::uint64_t user_idle_seconds();

#ifdef TOLVI_TEST_HOOKS
namespace testing {
// Makes user_idle_seconds answer `seconds` (none: back to the real answer).
void set_idle_seconds(std::optional<std::uint64_t> seconds);
// How many times user_idle_seconds was asked.
std::uint64_t idle_looks();
// Ends the per-minute block.
void clear_server_minute();
}  // namespace testing
#endif

}  // namespace tolvi::dictation_live
