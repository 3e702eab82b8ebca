#pragma once
// The settings window: opened on a section from any thread, made hidden and shown once its page
// has loaded (or by a watchdog), sized from the primary monitor, painted in the page's last theme
// before the page draws, and the page hooks the native side calls.

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvi::shell {
class App;
}

namespace tolvi::settings_window {

inline constexpr const char* kLabel = "settings";
inline constexpr const char* kChangedScript =
    "window.brovSettingsChanged&&window.brovSettingsChanged()";

// Shows the settings window on `section`: queued to the main thread, returns at once. Nothing
// happens when the event loop is gone.
void open_settings(shell::App* app, std::string section);
// The same for a window that comes up by itself (at start-up, after a sign-in): while a hold is
// open or its words are on their way, it comes up without the keyboard focus, and takes it once
// they are delivered.
void open_settings_by_itself(shell::App* app, std::string section);
// Main thread only: brings the window forward (switching the page to `section` unless it is
// "general") or makes it.
void show_settings_window(shell::App& app, const std::string& section, bool by_itself = false);

// Drops the cached account view and, when the window exists, tells its page to read its state
// again. Any thread.
void settings_changed(shell::App* app);

// ---- pure pieces ---------------------------------------------------------------------------

struct WindowSize {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool operator==(const WindowSize&) const = default;
};
// The window's size from the primary monitor's logical size (none: no monitor known).
WindowSize window_size(std::optional<std::pair<double, double>> monitor);

// The window's background (red, green, blue, alpha in 0..1) for the page's last theme.
std::array<double, 4> background_colour(bool dark);

// The page address for a section: "settings.html#" and the section, escaped for an address.
std::string page_address(std::string_view section);
// The guarded call of the page's show hook with the section as a JavaScript string literal.
std::string show_script(std::string_view section);
// The script that reports the page's theme through settings_page_dark.
const char* theme_reporter_script();

// ---- the page's theme ---------------------------------------------------------------------

// What a page-dark file's text means: "1" once trimmed is dark.
bool page_dark_text(std::string_view text);
// PAGE_DARK, read once from the page-dark file on first use.
bool page_dark();
// The body of `settings_page_dark`: keeps a change of the page's theme; answers null.
std::expected<nlohmann::json, std::string> settings_page_dark(bool dark);

}  // namespace tolvi::settings_window
