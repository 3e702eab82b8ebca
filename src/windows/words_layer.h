#pragma once
// The words layer: a transparent, click-through window labelled "dictation-fx" over the monitor
// that holds the words point, whose page (fx.html) draws the live words (the ghost), a shimmer
// while their polish is awaited, and the finished words flying from the pill. The engine reaches
// it through dictation::WordsLayerLinks, which start_words_layer fills.
//
// A transparent window is blended over the desktop only while a compositing manager runs; where
// none does it would be painted opaque, and a monitor-sized one would black out the screen. So the
// layer exists only while the screen is composited: it follows the screen as managers come and go.
// Nor is it made in a Wayland session, where the compositor gives an X11 window the clicks over it
// whatever its input shape.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/pill.h"
#include "shell/app.h"

namespace tolvi::fx {

inline constexpr const char* kLayerLabel = "dictation-fx";
// The most scripts that wait for the page: one more empties the queue first.
inline constexpr std::size_t kQueueLimit = 64;
// Characters of the live words a ghost carries (its tail).
inline constexpr std::size_t kGhostChars = 160;

// The page has finished loading; scripts wait in FX_QUEUE until it has.
extern std::atomic<bool> FX_READY;

// Fills the engine's links to the layer, follows whether the screen is composited, and makes the
// layer's window when the gate is open, so its page has loaded before the first hold. Main thread,
// once, at start-up.
void start_words_layer(shell::App* app);

// The gate: off when BROV_DICTATION_FX is "0", when the `preview` setting is off, while nothing
// composites the screen, or in a Wayland session. Any thread; asked afresh at every use.
bool words_layer_enabled();

// The layer's window, built hidden and click-through when missing; false when it could not be
// (nor while nothing composites the screen). Main thread.
bool create_words_layer(shell::App* app);

// One message to the page, as "window.brovFx&&window.brovFx({...})": evaluated at once once the
// page has loaded, else queued. Any thread.
void send_fx(shell::App* app, const nlohmann::json& message);
// The page began loading (true) or finished (false). Main thread.
void on_words_layer_load(shell::App* app, bool started);

// Thread body, started by the pill's show for hold `hold`: takes the words point (the pointer),
// covers its monitor and tells the page where it is.
void place_words_layer(shell::App* app, dictation::PillRect pill, std::uint64_t hold);
// Main thread: moves the layer over a monitor and shows it, while hold `hold` still owns it.
void cover_monitor(shell::App* app, std::uint64_t hold, const shell::Monitor& monitor);

// The monitor that holds a point (physical px), and the primary one. Any thread: asked on the
// main thread.
std::optional<shell::Monitor> monitor_at_point(shell::App* app, double x, double y);
std::optional<shell::Monitor> primary_monitor(shell::App* app);

// Draws (or redraws) the ghost of the live words at the words point.
void show_ghost(shell::App* app, std::string text, bool polished);
// The hold is over and a drawn ghost waits for its polish: it shimmers.
void ghost_awaiting(shell::App* app);
// Fades the ghost out and hides the layer 520 ms later, or once its page has painted itself
// empty if that comes later (at the latest 3 s later), unless a newer hold took it.
void clear_ghost(shell::App* app);
// The page of window `window` has painted nothing since the "hide" message `id` (one per clear):
// the layer may hide once that clear's fade is over. Any thread.
void words_layer_empty(shell::App* app, std::string_view window, std::uint64_t id);
// Thread body of the settings page's preview: the layer over the monitor of `point`, then the
// ghost of each sample text in turn, while the preview `generation` still owns the layer.
void preview_ghost(shell::App* app, dictation::Point point, std::uint64_t generation,
                   std::vector<std::string> texts);

// The messages, as the page reads them (members in ascending byte order).
nlohmann::json screen_message(const shell::Monitor& monitor, std::string_view motion);
nlohmann::json ghost_message(std::string_view text, dictation::Point at,
                             std::optional<dictation::Point> from, bool polished);
// The script that hands a message to the page.
std::string fx_script(const nlohmann::json& message);
// The last `n` characters (Unicode scalar values) of UTF-8 text.
std::string last_chars(std::string_view text, std::size_t n);

#ifdef TOLVI_TEST_HOOKS
namespace testing {
// The scripts that wait for the page, oldest first.
std::vector<std::string> waiting();
// Whether the screen counts as composited, for tests without a display.
void set_composited(bool composited);
}  // namespace testing
#endif

}  // namespace tolvi::fx
