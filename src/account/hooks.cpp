#include "account/hooks.h"

namespace tolvi::hooks {

namespace {
// Written once by the setup sequence before the tasks that read it start.
Hooks g_hooks;
}  // namespace

void install(Hooks hooks) {
  g_hooks = std::move(hooks);
}

void tray_changed(shell::App* app) {
  if (g_hooks.tray_changed) g_hooks.tray_changed(app);
}

void settings_changed(shell::App* app) {
  if (g_hooks.settings_changed) g_hooks.settings_changed(app);
}

void open_settings(shell::App* app, std::string section) {
  if (g_hooks.open_settings) g_hooks.open_settings(app, std::move(section));
}

void open_settings_by_itself(shell::App* app, std::string section) {
  if (g_hooks.open_settings_by_itself) g_hooks.open_settings_by_itself(app, std::move(section));
}

bool listening() {
  return g_hooks.listening && g_hooks.listening();
}

void push_pill_state(shell::App* app, const nlohmann::json& state) {
  if (g_hooks.push_pill_state) g_hooks.push_pill_state(app, state);
}

void show_note(shell::App* app, std::string text, bool good) {
  if (g_hooks.show_note) g_hooks.show_note(app, std::move(text), good);
}

void warm_start(std::string api_base) {
  if (g_hooks.warm_start) g_hooks.warm_start(std::move(api_base));
}

void refresh_bindings(shell::App* app, bool announce) {
  if (g_hooks.refresh_bindings) g_hooks.refresh_bindings(app, announce);
}

void spawn_flush(shell::App* app) {
  if (g_hooks.spawn_flush) g_hooks.spawn_flush(app);
}

rt::Task<void> send_saved_clips(shell::App* app, bool manual) {
  if (g_hooks.send_saved_clips) co_await g_hooks.send_saved_clips(app, manual);
}

void add_account_words(shell::App* app, std::uint64_t words) {
  if (g_hooks.add_account_words) g_hooks.add_account_words(app, words);
}

}  // namespace tolvi::hooks
