// The tray panel: its state, its commands, and its placement beside the tray icon.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "account/online.h"
#include "account/plan.h"
#include "account/sign_in.h"
#include "account/stats.h"
#include "dictation/engine.h"
#include "dictation/hold.h"
#include "dictation/pill_commands.h"
#include "dictation/typing.h"
#include "dictation/window_in_front.h"
#include "hotkeys/key_view.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "shell/main_thread.h"
#include "util/log.h"
#include "windows/account_view.h"
#include "windows/settings_window.h"
#include "windows/tray/tray.h"
#include "windows/tray/tray_window.h"

namespace tolvi::tray_window {

std::atomic<bool> TRAY_PANEL_SHOWN{false};
std::atomic<bool> TRAY_PANEL_TOP{false};

namespace {

using namespace std::chrono_literals;

// TRAY_PANEL_GEOMETRY: the last tray rectangle, the last hide, where the panel was placed, and
// the window that had the focus before it showed.
struct PanelGeometry {
  std::mutex mutex;
  std::optional<TrayRect> tray;
  std::optional<rt::MonoClock::time_point> hidden_at;
  std::optional<PanelPlace> placed;
  std::optional<dictation::FrontWindow> front;
};
PanelGeometry& geometry() {
  static auto* g = new PanelGeometry();
  return *g;
}

// Once per page: the page's height now and at every later change of its size.
constexpr std::string_view kSizeScript =
    "window.brovTrayShown&&window.brovTrayShown();"
    "(()=>{if(window.__tolviTraySized)return;window.__tolviTraySized=true;"
    "const send=()=>window.__TOLVI__.invoke('tray_size',"
    "{height:document.documentElement.scrollHeight}).catch(()=>{});"
    "send();new ResizeObserver(send).observe(document.body||document.documentElement);})();";

std::vector<std::string> caps_of(const hotkeys::KeysView& view, std::string_view action) {
  for (const auto& row : view.rows)
    if (row.action == action) return row.caps;
  return {};
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

void give_focus_back(std::optional<dictation::FrontWindow> front) {
  if (!front || front->window == 0) return;
  // xdotool may take its time: never on the caller's thread.
  std::thread([window = front->window] {
    (void)dictation::run_xdotool({"windowactivate", std::to_string(window)});
  }).detach();
}

}  // namespace

// ---- state -----------------------------------------------------------------------------------

std::optional<AccountFigures> cached_account_figures(bool signed_in) {
  if (!signed_in) return std::nullopt;
  auto view = settings_window::kept_account_view(true);
  if (!view) return std::nullopt;
  return AccountFigures{view->plan, view->words};
}

namespace {

// The state now, with the account's figures as `read` gave them (else as kept).
TrayState read_tray_state(const std::optional<AccountFigures>& read) {
  TrayState s;
  s.signed_in = tray::is_signed_in();
  s.email = tray::signed_in_email();
  std::optional<AccountFigures> figures = s.signed_in ? read : std::nullopt;
  if (!figures) figures = cached_account_figures(s.signed_in);
  if (figures) {
    s.plan = figures->plan;
    const nlohmann::json& w = figures->words;
    const auto member = [&w](const char* key) {
      return w.is_object() && w.contains(key) ? w[key] : nlohmann::json(nullptr);
    };
    s.words = {{"used", member("used")}, {"limit", member("limit")}};
  }
  s.off = tray::dictation_off_reason();
  s.listening = dictation::LISTENING.load();
  s.offline = !dictation::ONLINE.load();
  s.saved = tray::saved_count();
  s.week_words = stats::current_view().week_words;
  s.top = TRAY_PANEL_TOP.load();
  const hotkeys::KeysView view = hotkeys::keys_view_rows();
  s.keys.dictate = caps_of(view, "dictate");
  s.keys.toggle = caps_of(view, "toggle");
  s.keys.paste_last = caps_of(view, "pasteLast");
  for (const auto& row : view.rows)
    if (row.action == "dictate") s.keys.bare_ctrl = row.chord == "Ctrl";
  return s;
}

// Sends "tray:state" to a shown panel. The state reads the keyring: on the blocking pool.
rt::Task<void> send_tray_state(shell::App* app, std::optional<AccountFigures> figures) {
  if (app == nullptr || !TRAY_PANEL_SHOWN.load()) co_return;
  auto reading = rt::blocking(
      [](const std::optional<AccountFigures>& f) { return tray_state_json(read_tray_state(f)); },
      std::move(figures));
  nlohmann::ordered_json state = co_await std::move(reading);
  app->emit_to(std::string(kPanelLabel), "tray:state", std::move(state));
}

// One account read for the panel at a time: a call while one runs hears when it lands.
std::atomic<bool> g_account_reading{false};

struct ReadingDone {
  ~ReadingDone() { g_account_reading.store(false); }
};

}  // namespace

TrayState current_tray_state() {
  return read_tray_state(std::nullopt);
}

nlohmann::ordered_json tray_state_json(const TrayState& s) {
  nlohmann::ordered_json keys;
  keys["dictate"] = s.keys.dictate;
  keys["toggle"] = s.keys.toggle;
  keys["pasteLast"] = s.keys.paste_last;
  keys["double"] = s.keys.bare_ctrl;
  nlohmann::ordered_json out;
  out["signedIn"] = s.signed_in;
  out["email"] = optional_text(s.email);
  out["plan"] = optional_text(s.plan);
  out["off"] = optional_text(s.off);
  out["listening"] = s.listening;
  out["offline"] = s.offline;
  out["saved"] = s.saved;
  if (s.words.is_object()) {
    nlohmann::ordered_json words;
    words["used"] = s.words["used"];
    words["limit"] = s.words["limit"];
    out["words"] = std::move(words);
  } else {
    out["words"] = nullptr;
  }
  out["weekWords"] = s.week_words;
  out["top"] = s.top;
  out["from"] = "tray";
  out["keys"] = std::move(keys);
  return out;
}

// ---- commands --------------------------------------------------------------------------------

nlohmann::ordered_json tray_state(shell::App* app) {
  if (const bool signed_in = tray::is_signed_in(); signed_in && !cached_account_figures(signed_in))
    refresh_account_task(app);
  return tray_state_json(current_tray_state());
}

void refresh_account_task(shell::App* app) {
  if (g_account_reading.exchange(true)) return;
  rt::spawn([app]() -> rt::Task<void> {
    std::optional<AccountFigures> figures;
    {
      ReadingDone done;
      // The kept view when it is still fresh, else the service's answer (kept for the next
      // reader), else the copy on disk while the service cannot be reached.
      auto reading = settings_window::account_view(false);
      settings_window::AccountView view = co_await std::move(reading);
      // An offline view whose copy on disk held nothing has no figures to show.
      const bool has_figures = !view.offline || view.plan || !view.words.is_null();
      if (view.signedIn && has_figures) figures = AccountFigures{view.plan, view.words};
    }
    auto sending = send_tray_state(app, std::move(figures));
    co_await std::move(sending);
  });
}

void emit_tray_state(shell::App* app) {
  if (app == nullptr || !TRAY_PANEL_SHOWN.load()) return;
  rt::spawn([app]() -> rt::Task<void> {
    auto sending = send_tray_state(app, std::nullopt);
    co_await std::move(sending);
  });
}

void tray_action(shell::App* app, std::string_view window, std::string_view what) {
  if (window != kPanelLabel) return;
  util::log("[tray] {}", what);
  hide_tray_panel(app, what == "dictate" || what == "paste_last" || what == "close");
  if (what == "home") {
    settings_window::open_settings(app, "home");
  } else if (what == "settings") {
    settings_window::open_settings(app, "general");
  } else if (what == "quit") {
    quit_app(app);
  } else if (what == "signin") {
    auth_flow::open_sign_in(app);
  } else if (what == "dictate") {
    dictation::toggle_dictation(app);
  } else if (what == "upgrade") {
    if (app) plan::spawn_pill_upgrade(app);
  } else if (what == "rest_hide") {
    dictation::turn_off_resting_pill(app);
  } else if (what == "paste_last") {
    dictation::ask_paste_last(app, true);
  } else if (what == "send_saved") {
    send_saved_task(app);
  }
  // "close" and anything else: nothing more.
}

void tray_size(shell::App* app, std::string_view window, double height) {
  if (window != kPanelLabel || app == nullptr) return;
  shell::run_on_main([app, height] {
    std::optional<TrayRect> rect;
    {
      std::lock_guard lock(geometry().mutex);
      rect = geometry().tray;
    }
    if (rect) place_tray_panel(app, *rect, panel_height(height));
  });
}

// ---- showing and placing ---------------------------------------------------------------------

double panel_height(double asked) {
  if (!std::isfinite(asked)) return 440;
  return std::ceil(std::clamp(asked, 120.0, 720.0));
}

PanelPlace panel_place(const shell::Monitor& mon, const TrayRect& rect, double height) {
  const double s = mon.scale;
  const double w = std::round(308 * s);
  const double h = std::round(height * s);
  const double m = 8 * s;
  const double highest = mon.y + m;
  const double lowest = mon.y + mon.height - h - m;
  const double centre_y = rect.y + rect.height / 2;
  const bool top = centre_y < mon.y + mon.height / 2.0;
  double y = 0;
  if (top) {
    y = std::max(std::min(rect.y + rect.height + m, lowest), highest);
  } else {
    y = std::min(std::max(rect.y - m - h, highest), lowest);
  }
  double x = rect.x + rect.width / 2 - w / 2;
  x = std::max(std::min(x, mon.x + mon.width - w - m), mon.x + m);
  return PanelPlace{static_cast<int>(std::round(x)), static_cast<int>(std::round(y)),
                    static_cast<int>(w), static_cast<int>(h), top};
}

void place_tray_panel(shell::App* app, TrayRect rect, std::optional<double> height) {
  if (app == nullptr || !app->has_window(kPanelLabel)) return;
  const double cx = rect.x + rect.width / 2, cy = rect.y + rect.height / 2;
  std::optional<shell::Monitor> mon = app->monitor_at(cx, cy);
  if (!mon) mon = app->primary_monitor();
  if (!mon) return;
  double h = 440;
  if (height) {
    h = *height;
  } else if (auto size = app->window_size(kPanelLabel); size && mon->scale > 0) {
    h = size->second / mon->scale;
  }
  std::lock_guard lock(geometry().mutex);
  const PanelPlace place = panel_place(*mon, rect, h);
  TRAY_PANEL_TOP.store(place.top);
  (void)app->place_window(kPanelLabel, place.x, place.y, static_cast<unsigned>(place.width),
                          static_cast<unsigned>(place.height));
  geometry().tray = rect;
  geometry().placed = place;
}

void toggle_tray_panel(shell::App* app, TrayRect rect) {
  if (TRAY_PANEL_SHOWN.load()) {
    shell::run_on_main([app] { hide_tray_panel(app, false); });
    return;
  }
  {
    std::lock_guard lock(geometry().mutex);
    if (geometry().hidden_at && rt::mono_now() - *geometry().hidden_at < 300ms) return;
  }
  std::optional<dictation::FrontWindow> front = dictation::active_window_pid();
  {
    std::lock_guard lock(geometry().mutex);
    geometry().front = front;
  }
  shell::run_on_main([app, rect] { show_tray_panel(app, rect); });
}

void show_tray_panel(shell::App* app, TrayRect rect) {
  if (app == nullptr || !app->has_window(kPanelLabel)) return;
  place_tray_panel(app, rect, std::nullopt);
  TRAY_PANEL_SHOWN.store(true);
  app->show_window(std::string(kPanelLabel));
  app->focus_window(std::string(kPanelLabel));
  app->eval(std::string(kPanelLabel), std::string(kSizeScript));
}

void hide_tray_panel(shell::App* app, bool give_focus) {
  if (!TRAY_PANEL_SHOWN.exchange(false)) return;
  std::optional<dictation::FrontWindow> front;
  {
    std::lock_guard lock(geometry().mutex);
    geometry().hidden_at = rt::mono_now();
    front = geometry().front;
  }
  if (app) app->hide_window(std::string(kPanelLabel));
  if (give_focus) give_focus_back(front);
}

}  // namespace tolvi::tray_window
