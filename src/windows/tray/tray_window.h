#pragma once
// The quit from the tray, and the tray panel: a menu-like window labelled "tray" that could show
// beside the tray icon. The program opens no such window; what stands is its commands
// (tray_state, tray_action, tray_size, answered for any page, acting only for a "tray" window),
// its "tray:state" event and its placement beside the icon.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace tolvi::tray_window {

inline constexpr std::string_view kPanelLabel = "tray";

// Starts the orderly quit (an open hold ends and its words are typed, then the program exits
// with status 0) on a thread of its own and returns at once. A second quit while one runs does
// nothing.
void quit_app(shell::App* app);

// Starts one send of the saved dictations as the user asked for it, and returns at once.
void send_saved_task(shell::App* app);

// ---- the panel's state ---------------------------------------------------------------------

struct PanelKeys {
  std::vector<std::string> dictate;
  std::vector<std::string> toggle;
  std::vector<std::string> paste_last;
  bool bare_ctrl = false;  // the dictate chord is Ctrl alone (a double tap)
};

struct TrayState {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> off;
  bool listening = false;
  bool offline = false;
  std::size_t saved = 0;
  nlohmann::json words;  // {"used", "limit"}, or null when no account figures are cached
  std::uint64_t week_words = 0;
  bool top = false;
  PanelKeys keys;
};

// The state now (reads the keyring, the bindings and the statistics: not on the GTK thread).
TrayState current_tray_state();
// Its JSON: signedIn, email, plan, off, listening, offline, saved, words, weekWords, top, from
// ("tray") and keys {dictate, toggle, pasteLast, double}, in that order.
nlohmann::ordered_json tray_state_json(const TrayState& state);

// The account view's figures the panel shows: those of the kept account view while it is fresh
// (under a minute old) and `signed_in` holds; none otherwise.
struct AccountFigures {
  std::optional<std::string> plan;
  nlohmann::json words;  // as the account answer gave them, or null
};
std::optional<AccountFigures> cached_account_figures(bool signed_in);

// ---- the panel's commands --------------------------------------------------------------------

// `tray_state`: the state now; when signed in with no account figures cached, an account
// refresh starts first (it sends "tray:state" when done).
nlohmann::ordered_json tray_state(shell::App* app);
// `tray_action` from `window`: nothing unless it is the panel; else hides it and acts on `what`.
void tray_action(shell::App* app, std::string_view window, std::string_view what);
// `tray_size` from `window`: only from the panel; resizes and places it again on the GTK thread.
void tray_size(shell::App* app, std::string_view window, double height);

// Sends "tray:state" to the panel while it is shown (the state is read on the blocking pool).
void emit_tray_state(shell::App* app);
// Reads the account view (the kept one while fresh, else the service, else the copy on disk) as a
// task, then sends "tray:state" with its figures. One read at a time; returns at once.
void refresh_account_task(shell::App* app);

// ---- showing and placing the panel ------------------------------------------------------------

// Where the tray icon is, in physical px.
struct TrayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

extern std::atomic<bool> TRAY_PANEL_SHOWN;
extern std::atomic<bool> TRAY_PANEL_TOP;

// Hides a shown panel, else shows it beside `rect` (unless it was hidden less than 300 ms ago:
// the click that closed it). Notes the window in front first, so not on the GTK thread.
void toggle_tray_panel(shell::App* app, TrayRect rect);
// GTK thread.
void show_tray_panel(shell::App* app, TrayRect rect);
void hide_tray_panel(shell::App* app, bool give_focus_back);
// GTK thread: places the panel beside `rect`, `height` logical px high (else as high as it is).
void place_tray_panel(shell::App* app, TrayRect rect, std::optional<double> height);

// The height a page asks for: 120 to 720 logical px, rounded up; 440 when it is not a number.
double panel_height(double asked);

struct PanelPlace {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool top = false;  // the icon sits in the upper half of its monitor: the panel goes below it
  bool operator==(const PanelPlace&) const = default;
};
// Where the panel goes on `monitor` beside `rect`, `height` logical px high (physical px out).
PanelPlace panel_place(const shell::Monitor& monitor, const TrayRect& rect, double height);

}  // namespace tolvi::tray_window
