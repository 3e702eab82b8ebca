#pragma once
// The account code's calls up into the windows, the dictation engine and the key bindings.
// Those subsystems sit above the account code, so it cannot call them directly: the setup
// sequence fills these slots once, before any account task runs. An empty slot does nothing,
// which is what the account code's own tests run with.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "rt/runtime.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::hooks {

struct Hooks {
  std::function<void(shell::App*)> tray_changed;
  std::function<void(shell::App*)> settings_changed;
  std::function<void(shell::App*, std::string)> open_settings;
  // The settings window the user did not just ask for (after a sign-in): it leaves the keyboard
  // with the application a dictation's words are for until they are delivered.
  std::function<void(shell::App*, std::string)> open_settings_by_itself;
  std::function<bool()> listening;
  std::function<void(shell::App*, const nlohmann::json&)> push_pill_state;
  std::function<void(shell::App*, std::string, bool)> show_note;
  std::function<void(std::string)> warm_start;
  std::function<void(shell::App*, bool)> refresh_bindings;
  // The sending of saved dictations, which types and uploads through the engine.
  std::function<void(shell::App*)> spawn_flush;
  std::function<rt::Task<void>(shell::App*, bool manual)> send_saved_clips;
  // Adds a typed dictation's words to the account view the settings window keeps.
  std::function<void(shell::App*, std::uint64_t words)> add_account_words;
};

// Fills the slots; called once by the setup sequence.
void install(Hooks hooks);

void tray_changed(shell::App* app);
void settings_changed(shell::App* app);
void open_settings(shell::App* app, std::string section);
void open_settings_by_itself(shell::App* app, std::string section);
// Whether a hold is open; false while no dictation engine is installed.
bool listening();
void push_pill_state(shell::App* app, const nlohmann::json& state);
void show_note(shell::App* app, std::string text, bool good);
void warm_start(std::string api_base);
void refresh_bindings(shell::App* app, bool announce);
void spawn_flush(shell::App* app);
rt::Task<void> send_saved_clips(shell::App* app, bool manual);
void add_account_words(shell::App* app, std::uint64_t words);

}  // namespace tolvi::hooks
