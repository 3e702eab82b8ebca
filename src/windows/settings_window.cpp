#include "windows/settings_window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "dictation/engine.h"
#include "rt/clock.h"
#include "settings/paths.h"
#include "shell/app.h"
#include "shell/main_thread.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/unicode.h"
#include "windows/account_view.h"

namespace tolvi::settings_window {

namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Tolvi";
constexpr auto kWatchdog = 2500ms;

// The theme reporter: tells the native side whenever the page turns dark or light, so that the
// next window opens in the page's colour before the page has drawn.
constexpr const char* kThemeReporter = R"JS((() => {
  'use strict';
  let last = null;
  const report = () => {
    const dark = document.documentElement.classList.contains('dark');
    if (dark === last) return;
    last = dark;
    const bridge = window.__TOLVI__;
    if (!bridge) return;
    bridge.invoke('settings_page_dark', { dark }).catch(() => {});
  };
  document.addEventListener('DOMContentLoaded', () => {
    report();
    new MutationObserver(report).observe(document.documentElement,
                                         { attributes: true, attributeFilter: ['class'] });
  }, { once: true });
})();
)JS";

std::atomic<bool> g_page_dark{false};  // PAGE_DARK
std::once_flag g_page_dark_loaded;

// Counts the windows made; main thread only. A watchdog acts only on the window it was started
// for, never on a later one made after that one was closed.
std::uint64_t g_window_serial = 0;

void load_page_dark() {
  std::call_once(g_page_dark_loaded, [] {
    auto file = lib::config_file_path("page-dark");
    if (!file) return;
    auto bytes = util::read_file(*file);
    if (!bytes) return;
    g_page_dark.store(page_dark_text(*bytes));
  });
}

std::uint64_t ms_since(rt::MonoClock::time_point asked) {
  const auto d = rt::mono_now() - asked;
  return d.count() > 0
             ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())
             : 0;
}

// Counts the waits for a dictation's words to be delivered; main thread only. A later request
// for the window (the user's own, or another wait) ends an earlier wait.
std::uint64_t g_focus_wait = 0;

void focus_once_delivered(shell::App& app) {
  const std::uint64_t wait = ++g_focus_wait;
  try {
    std::thread([&app, wait] {
      while (dictation::dictating()) std::this_thread::sleep_for(100ms);
      shell::run_on_main([&app, wait] {
        if (wait != g_focus_wait || !app.has_window(kLabel) || !app.is_visible(kLabel)) return;
        // Another hold began meanwhile: its words are waited for too.
        if (dictation::dictating()) {
          focus_once_delivered(app);
          return;
        }
        app.bring_forward(kLabel);
        util::log("[settings] brought to the front once the words were delivered");
      });
    }).detach();
  } catch (const std::system_error& e) {
    util::log("[settings] the wait for the words could not be started: {}", e.what());
    std::abort();
  }
}

// Brings the window forward (true); a window that comes up by itself while a dictation's words
// are still for the application in front leaves it the keyboard until they are delivered (false).
bool come_forward(shell::App& app, bool by_itself) {
  if (!by_itself || !dictation::dictating()) {
    ++g_focus_wait;
    app.bring_forward(kLabel);
    return true;
  }
  app.show_without_focus(kLabel);
  util::log("[settings] left without the focus until the words on their way are delivered");
  focus_once_delivered(app);
  return false;
}

void on_page_loaded(shell::App& app, rt::MonoClock::time_point asked, bool by_itself) {
  if (app.is_visible(kLabel)) return;
  come_forward(app, by_itself);
  util::log("[settings] shown {} ms after it was asked for (page loaded)", ms_since(asked));
}

void start_watchdog(shell::App& app, std::uint64_t serial, bool by_itself) {
  try {
    std::thread([&app, serial, by_itself] {
      rt::sleep_for(kWatchdog);
      shell::run_on_main([&app, serial, by_itself] {
        if (serial != g_window_serial || !app.has_window(kLabel)) return;
        if (app.is_visible(kLabel)) return;
        come_forward(app, by_itself);
        util::log("[settings] shown after 2500 ms without its page having loaded");
      });
    }).detach();
  } catch (const std::system_error& e) {
    util::log("[settings] the window's watchdog could not be started: {}", e.what());
    std::abort();
  }
}

std::optional<std::pair<double, double>> primary_logical_size(const shell::App& app) {
  auto monitor = app.primary_monitor();
  if (!monitor || !(monitor->scale > 0)) return std::nullopt;
  return std::make_pair(monitor->width / monitor->scale, monitor->height / monitor->scale);
}

}  // namespace

// ---- pure pieces ---------------------------------------------------------------------------

WindowSize window_size(std::optional<std::pair<double, double>> monitor) {
  if (!monitor) return {880, 640, 600, 460};
  const auto side = [](double screen, double want, double floor) {
    return static_cast<int>(
        std::floor(std::max(std::min(std::max(screen - 48, 0.0), want), std::min(screen, floor))));
  };
  WindowSize s;
  s.width = side(monitor->first, 880, 600);
  s.height = side(monitor->second, 640, 460);
  s.min_width = std::min(s.width, 600);
  s.min_height = std::min(s.height, 460);
  return s;
}

std::array<double, 4> background_colour(bool dark) {
  // #14120E dark, #FDF9F1 (cream) light: the page's own backgrounds.
  if (dark) return {0x14 / 255.0, 0x12 / 255.0, 0x0E / 255.0, 1.0};
  return {0xFD / 255.0, 0xF9 / 255.0, 0xF1 / 255.0, 1.0};
}

std::string page_address(std::string_view section) {
  std::string out = "settings.html#";
  for (unsigned char c : section) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string show_script(std::string_view section) {
  // A JSON string is a JavaScript string literal: whatever the section holds stays text.
  const std::string literal = nlohmann::json(std::string(section))
                                  .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return fmt::format("window.brovSettingsShow&&window.brovSettingsShow({})", literal);
}

const char* theme_reporter_script() { return kThemeReporter; }

bool page_dark_text(std::string_view text) { return util::trim_white_space(text) == "1"; }

// ---- the page's theme ---------------------------------------------------------------------

bool page_dark() {
  load_page_dark();
  return g_page_dark.load();
}

std::expected<nlohmann::json, std::string> settings_page_dark(bool dark) {
  load_page_dark();
  if (g_page_dark.load() == dark) return nullptr;
  g_page_dark.store(dark);
  if (auto file = lib::config_file_path("page-dark")) {
    auto written = util::write_file_atomically(*file, dark ? "1" : "0");
    if (!written) util::log("[settings] the page's theme could not be kept: {}", written.error());
  }
  util::log("[settings] the page shows itself {}", dark ? "dark" : "light");
  return nullptr;
}

// ---- the window ----------------------------------------------------------------------------

void open_settings(shell::App* app, std::string section) {
  if (app == nullptr) return;
  shell::run_on_main([app, section = std::move(section)] { show_settings_window(*app, section); });
}

void open_settings_by_itself(shell::App* app, std::string section) {
  if (app == nullptr) return;
  shell::run_on_main(
      [app, section = std::move(section)] { show_settings_window(*app, section, true); });
}

void show_settings_window(shell::App& app, const std::string& section, bool by_itself) {
  if (app.has_window(kLabel)) {
    if (come_forward(app, by_itself)) util::log("[settings] brought to the front");
    // With "general" the page keeps the section it shows.
    if (section != "general") app.eval(kLabel, show_script(section));
    return;
  }
  const rt::MonoClock::time_point asked = rt::mono_now();
  const WindowSize size = window_size(primary_logical_size(app));
  shell::WindowOptions o;
  o.label = kLabel;
  o.page = page_address(section);
  o.init_scripts = {shell::guard_script(), theme_reporter_script()};
  o.title = kTitle;
  o.width = size.width;
  o.height = size.height;
  o.min_size = std::make_pair(size.min_width, size.min_height);
  o.decorations = false;
  o.visible = false;
  o.background = background_colour(page_dark());
  o.on_page_load = [&app, asked, by_itself](bool started) {
    if (!started) on_page_loaded(app, asked, by_itself);
  };
  const std::uint64_t serial = ++g_window_serial;
  if (auto made = app.create_window(o); !made) {
    util::log("[settings] the window could not be opened: {}", made.error());
    return;
  }
  util::log("[settings] opened");
  start_watchdog(app, serial, by_itself);
}

void settings_changed(shell::App* app) {
  forget_account_view();
  if (app == nullptr) return;
  shell::run_on_main([app] {
    if (app->has_window(kLabel)) app->eval(kLabel, kChangedScript);
  });
}

}  // namespace tolvi::settings_window
