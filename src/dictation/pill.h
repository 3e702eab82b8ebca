#pragma once
// The pill: the small floating window labelled "dictation" that shows what a dictation is doing.
// Every change of the pill goes through here: show_pill (show the window with a first state) and
// push_pill_state (one more state). States reach the page through one first-in-first-out path on
// the main thread, held back until the page has said "ready".

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dictation/outcome.h"
#include "dictation/window_in_front.h"
#include "shell/app.h"

namespace tolvi::dictation {

inline constexpr const char* kPillLabel = "dictation";

// Set once the pill page has said "ready"; a reload clears it.
extern std::atomic<bool> PILL_PAGE_READY;
// The window is to be shown as soon as the page is ready.
extern std::atomic<bool> PILL_SHOW_WHEN_READY;
// The window was shown and has not folded yet.
extern std::atomic<bool> PILL_SHOWN;

// The words layer's cells that every show hands over to the new hold (the layer reads them).
extern std::atomic<bool> WORDS_LAYER_ACTIVE;
extern std::atomic<bool> GHOST_DRAWN;
extern std::atomic<std::uint64_t> GHOST_GENERATION;

struct Point {
  double x = 0;
  double y = 0;
};
// A window rectangle in physical px.
struct PillRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PillRect&) const = default;
};

// Where words land and where they set out from (physical px).
struct PointSlot {
  std::mutex mutex;
  std::optional<Point> point;
};
class PointGuard {
 public:
  explicit PointGuard(PointSlot& slot) : lock_(slot.mutex), point_(&slot.point) {}
  std::optional<Point>& operator*() const { return *point_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::optional<Point>* point_;
};
PointGuard lock_words_point();
PointGuard lock_pill_point();

// The words layer lives with the windows, above the engine; the setup sequence fills these. An
// empty link does nothing (enabled: false).
struct WordsLayerLinks {
  std::function<bool()> enabled;
  std::function<void(shell::App*)> clear_ghost;
  std::function<void(shell::App*, PillRect, std::uint64_t hold)> place;
  std::function<void(shell::App*, std::string words, bool polished)> show_ghost;
  std::function<void(shell::App*, Point pill, std::uint64_t generation,
                     std::vector<std::string> texts)>
      preview_ghost;
  // One message to the layer's page (the flight).
  std::function<void(shell::App*, const nlohmann::json& message)> send;
  // A drawn ghost waits for its polish.
  std::function<void(shell::App*)> ghost_awaiting;
};
void set_words_layer_links(WordsLayerLinks links);
WordsLayerLinks words_layer_links();

// Makes the hidden pill window labelled "dictation" when it does not exist; whether it exists.
// Main thread.
bool create_pill_window(shell::App* app);

// Shows the pill for a hold with its first state, the window in front at key down and the hold
// number. Any thread; returns at once.
void show_pill(shell::App* app, const nlohmann::json& state, std::optional<WindowInFront> window,
               std::uint64_t hold);
// Hands one state to the page, after every state handed over before it. Any thread.
void push_pill_state(shell::App* app, const nlohmann::json& state);
// Folds the pill away.
void hide_pill(shell::App* app);
// Evaluates a script in the pill page at once (never queued); nothing without the window.
void eval_in_pill(shell::App* app, std::string script);

// Main thread: the pill window, built hidden and click-through when missing; false when it could
// not be built.
bool create_pill_window(shell::App* app);
// Main thread: sizes and moves the window onto the monitor under the pointer; none without a
// monitor.
std::optional<PillRect> place_pill(shell::App* app);
// Main thread, from the preview: create, place, show when ready; the rectangle or none.
std::optional<PillRect> create_pill_on_main(shell::App* app);
// Main thread: the page began loading (true) or finished (false).
void on_pill_page_load(shell::App* app, bool started);
// The page's "ready": flags it ready and hands over the calls that waited, in order. Any thread.
void pill_page_ready(shell::App* app);
// The window takes the pointer over the page's rectangles (true) or nowhere (false). Any thread.
void set_pill_pointer(shell::App* app, bool take, std::vector<shell::PageRect> rects);
// Main thread: sets the window's input shape to `rects` (empty: click-through) when it differs
// from the shape set last; true when it changed.
bool apply_pill_input_on_main(shell::App* app, const std::vector<shell::PageRect>& rects);

// Where the page's capsule is (page px, a pixel around its outline; none while it is folded
// away): with its shadow, the part of the window that shows where no compositing manager blends
// it. Any thread.
void set_pill_capsule(shell::App* app, std::optional<shell::PageRect> capsule);

// Takes the key-down time of the latest show (leaving none), for the first paint's log line.
std::optional<std::chrono::steady_clock::time_point> take_paint_clock();

// Shows a short note on the pill and hides it 3.6 s later unless a hold took the pill.
void show_note(shell::App* app, std::string text, bool good);
void hide_note_later(shell::App* app, std::uint64_t hold);

// Where the pill window goes on a monitor.
PillRect pill_placement(const shell::Monitor& monitor, bool pill_top);
// The page's call for a state: window.brovDictation&&window.brovDictation({...}).
std::string pill_call(const nlohmann::json& state);
// Whether a state clears the words layer's ghost.
bool clears_ghost(const nlohmann::json& state);
// How many calls wait for a page that has not said "ready"; older ones are dropped beyond it.
inline constexpr std::size_t kPillQueueLimit = 64;

// Shows the notice of `outcome` for hold number `hold` on the pill.
void show_outcome_notice(shell::App* app, const DictationOutcome& outcome, std::uint64_t hold);

// The live session's words callback for hold number `hold`. Words of a hold that a newer one
// followed (its socket stays open a while after it ended) are not shown: they would be drawn
// over the newer hold's pill and words layer.
void on_first_words(shell::App* app, std::string words, bool polished, std::uint64_t hold);

}  // namespace tolvi::dictation
