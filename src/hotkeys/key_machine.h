#pragma once
// The key machine: turns presses and releases of the hold keys into actions for the dictation
// engine (hold, tap, double tap, the single-modifier flow, hands-free, a spoiled chord) and the
// pill's key-down cues. Its state lives in one process-wide value behind one lock; the edge
// functions take the instant explicitly so that the rules run the same for every key source,
// for the hold timer thread and for scripted edges.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hotkeys/chord.h"
#include "rt/clock.h"
#include "util/queue.h"
#include "util/once.h"

namespace tolvi::hotkeys {

// The key queues are the shared bounded queue.
using util::bounded_queue;
using util::Receiver;
using util::Sender;

enum class HoldKey : std::uint8_t { Dictate, Ask, Draw };
inline constexpr std::array<HoldKey, 3> kHoldKeys = {HoldKey::Dictate, HoldKey::Ask, HoldKey::Draw};
// "dictate", "ask", "draw".
const char* hold_key_word(HoldKey key);
// What the user reads for each hold key: "Dictate", "Pen", "Draw".
const char* hold_key_label(HoldKey key);

enum class AskGesture : std::uint8_t { Hold, Tap, Release };

// What the key machine hands to the action runner: a variant and one payload byte.
struct Action {
  enum class Kind : std::uint8_t {
    DictateStart,
    DictateStop,
    DictateCancel,
    DictateLock,
    Ask,
    Draw,
    Ready,
    Retract,
  };
  Kind kind = Kind::DictateStart;
  std::uint8_t payload = 0;

  static constexpr Action dictate_start() { return {Kind::DictateStart, 0}; }
  static constexpr Action dictate_stop() { return {Kind::DictateStop, 0}; }
  static constexpr Action dictate_cancel() { return {Kind::DictateCancel, 0}; }
  static constexpr Action dictate_lock() { return {Kind::DictateLock, 0}; }
  static constexpr Action ask(AskGesture g) { return {Kind::Ask, static_cast<std::uint8_t>(g)}; }
  static constexpr Action draw() { return {Kind::Draw, 0}; }
  static constexpr Action ready(HoldKey k) { return {Kind::Ready, static_cast<std::uint8_t>(k)}; }
  static constexpr Action retract(HoldKey k) {
    return {Kind::Retract, static_cast<std::uint8_t>(k)};
  }

  // The payload of Ready and Retract.
  HoldKey hold_key() const { return static_cast<HoldKey>(payload); }
  // The payload of Ask.
  AskGesture gesture() const { return static_cast<AskGesture>(payload); }

  bool operator==(const Action&) const = default;
};

// "DictateStart", "Ask(Tap)", "Ready(Dictate)".
std::string debug_text(const Action& action);

// A key of the key recorder's input, by name, with its up or down state.
struct KeyEdge {
  std::string name;
  bool down = false;
};
// Modifier bits (those of Chord) with their up or down state.
struct ModifierEdge {
  std::uint8_t mask = 0;
  bool down = false;
};
// One message on the hotkey queues.
using KeyMessage = std::variant<Action, KeyEdge, ModifierEdge>;

// Capacity of each hotkey queue.
inline constexpr std::size_t kKeyQueueCapacity = 256;

// The per-press record of one hold key.
struct HoldKeyState {
  bool down = false;
  std::uint64_t pressed_at = 0;
  bool broken = false;      // another key joined the chord during this press
  bool fired = false;       // this press already produced its hold action
  bool immediate = false;   // the edge came from a shortcut source, not raw key watching
  bool double_tap = false;  // second press of a single-modifier chord
};

struct KeyState {
  std::array<HoldKeyState, 3> keys{};
  std::optional<std::uint64_t> first_tap_at;
  std::optional<std::uint64_t> lock_at;
  std::vector<Action> queued;  // cues of an edge, sent after it
  std::array<bool, 3> ready{};
  bool started = false;
  bool hands_free = false;
  bool bare_ctrl = false;
  bool single_modifier = false;

  // The X11 key watcher's fields.
  std::vector<std::pair<HoldKey, Chord>> modifier_chords;
  std::vector<std::string> held_keys;
  bool spoiled = false;
  std::optional<HoldKey> active_chord;
  std::uint8_t mods = 0;

  HoldKeyState& at(HoldKey key) { return keys[static_cast<std::size_t>(key)]; }
  const HoldKeyState& at(HoldKey key) const { return keys[static_cast<std::size_t>(key)]; }
  bool& ready_mark(HoldKey key) { return ready[static_cast<std::size_t>(key)]; }
};

// The state and its lock.
struct KeyStateCell {
  std::mutex mutex;
  KeyState state;
};

// Wakes a parked thread; a wake given while it is not parked makes its next park return at once.
class ThreadParker {
 public:
  void park();
  void unpark();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool token_ = false;
};

// Process-wide cells, filled once by the setup step. They are never destroyed, so threads that
// outlive main() never see them go.
inline util::OnceCell<std::unique_ptr<KeyStateCell>>& KEY_STATE =
    *new util::OnceCell<std::unique_ptr<KeyStateCell>>();
inline util::OnceCell<Sender<KeyMessage>>& ACTION_SENDER =
    *new util::OnceCell<Sender<KeyMessage>>();
inline util::OnceCell<Sender<KeyMessage>>& KEY_SENDER = *new util::OnceCell<Sender<KeyMessage>>();
inline util::OnceCell<std::shared_ptr<ThreadParker>>& KEY_TARGET =
    *new util::OnceCell<std::shared_ptr<ThreadParker>>();

// Creates the initial state in KEY_STATE (once).
void install_key_state();

// The state under its lock. Letting the lock go publishes what hold_on_its_way reads.
class KeyStateGuard {
 public:
  KeyStateGuard(std::unique_lock<std::mutex> lock, KeyState& state)
      : lock_(std::move(lock)), state_(&state) {}
  KeyStateGuard(KeyStateGuard&&) = default;
  KeyStateGuard& operator=(KeyStateGuard&&) = default;
  ~KeyStateGuard();
  KeyState& operator*() const { return *state_; }
  KeyState* operator->() const { return state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  KeyState* state_;
};

// Takes the lock, waiting as needed; none while the state does not exist.
std::optional<KeyStateGuard> lock_key_state();
// One attempt without waiting; none when the state does not exist or the lock is busy.
std::optional<KeyStateGuard> try_lock_key_state();
bool key_state_exists();

// The key machine counts in the program clock's whole milliseconds.
using rt::mono_ms;
using rt::ms_between;

// Where the machine reads whether a hold is open (the dictation engine's flag). Until a probe
// is set no hold counts as open.
void set_listening_probe(bool (*probe)());
bool listening();
// Whether a hold is open or a start the machine sent has not been run yet: the action runner may
// still be busy with an earlier action (the key-down cue), and until it has run the start, the
// hold it asked for (a hands-free one among them) is coming, not over.
bool hold_open_or_coming();
// The action runner has run (or held back) `action`; a start then no longer counts as coming.
void action_ran(const Action& action);
// Whether the Dictate chord is down on its way to a hold (waiting for its hold time, or started
// and not let go), in `state`. A press of Ctrl alone never becomes a hold; a broken chord is over.
bool dictate_chord_pending(const KeyState& state);
// The last instant at which a second tap may still make the first one a double tap (a lone
// modifier's second press, another chord's second release), in `state`; none without a first tap.
std::optional<std::uint64_t> second_tap_until(const KeyState& state);
// Whether a hold is on its way from the keys at `now`: the Dictate chord pending, or a first tap
// that a second may still make a double tap, in the shared state as its lock was last let go; or
// a start sent and not run yet. Lock-free, for any thread.
bool hold_on_its_way_at(std::uint64_t now);
// The same now.
bool hold_on_its_way();

// The edge operations; the caller holds the lock.
std::vector<Action> on_hold_key_down(KeyState& state, HoldKey key, std::uint64_t now,
                                     bool immediate);
std::vector<Action> on_hold_key_up(KeyState& state, HoldKey key, std::uint64_t now);
std::vector<Action> check_hold_timers(KeyState& state, std::uint64_t now);
void queue_retract(KeyState& state, HoldKey key);
std::vector<Action> break_hold_chord(KeyState& state, HoldKey key);
std::vector<Action> reconcile_modifiers(KeyState& state, std::uint8_t held, std::uint8_t extra,
                                        std::uint64_t now);
// Whether a change of the watcher's modifier bits (`changed`) presses or lets go of the active
// modifier-only chord. The right-hand mark counts only for a right-hand chord: the other Ctrl key
// going down or up under Ctrl+Super leaves the chord as it is.
bool changes_active_chord(const KeyState& state, std::uint8_t changed);
// Takes the queued cues out of the state.
std::vector<Action> take_queued(KeyState& state);

// One edge from a shortcut source under the caller's lock, at `now`, with the hold-open flag
// as given: the actions in the order they are sent (queued cues, the edge, the hold checks).
std::vector<Action> shortcut_edge(KeyState& state, HoldKey key, bool down, std::uint64_t now,
                                  bool hold_open);

// The entry for the portal listener and the plugin callbacks.
void on_key_event(HoldKey key, bool down);
// The same edge at a given instant.
void on_key_event_at(HoldKey key, bool down, std::uint64_t now);

// Routes one message to its queue without waiting; dropped when that queue is missing, full or
// closed.
void send_key_message(KeyMessage message);
void send_actions(const std::vector<Action>& actions);

// The hold timer's look at the machine at `now`: the actions of the hold checks (none without
// state). The caller sends them.
std::vector<Action> hold_timer_check(std::uint64_t now);
// Wakes the hold timer thread once KEY_TARGET is set.
void wake_hold_timer();
// The body of the hold timer thread; never returns.
[[noreturn]] void hold_timer_loop(std::shared_ptr<ThreadParker> self);
// Starts the hold timer thread (detached) and keeps its handle in KEY_TARGET.
void start_hold_timer();

}  // namespace tolvi::hotkeys
