#pragma once
// The update road: a background loop that checks the release feed, downloads and verifies a newer
// version, waits until no dictation runs, installs it and starts the program again; and the
// settings page's "check now".

#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "rt/runtime.h"
#include "windows/update/updater.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::update {

// True while one install run (check_and_install) is under way.
extern std::atomic<bool> UPDATE_RUNNING;

// The log text of a failed run: "could not check: {}", "the download failed: {}",
// "refused: the download does not match its signature ({})", "the installer could not start: {}".
std::string describe_update_error(const UpdateFailure& failure);

// The updater for the built-in feed and key, or a check failure (a feed address that is not
// https, a key that cannot be read).
std::expected<Updater, UpdateFailure> update_feed(shell::App* app);

// Runs for the life of the process: a run after `first`, then one every `every`; a failed run is
// logged with the time to the next.
rt::Task<void> update_loop(shell::App* app, std::chrono::seconds first, std::chrono::seconds every);

// One install run: check, download and verify, wait while a hold is open or words are pending
// (looking again every 30 s), install, wait so again, start the new version. Done when nothing
// newer is offered or another run is under way; a run that installed does not return (the
// process becomes the new version).
rt::Task<std::expected<void, UpdateFailure>> check_and_install(shell::App* app);

// The run started by the settings page once it found an update; a failure is only logged.
rt::Task<void> install_task(shell::App* app);

// The settings page's check: one sentence to show, or the sentence of a failed check. An update
// found starts install_task before the answer; for a copy that cannot replace itself (a build
// tree, a system package) the sentence names the version and says to update it the way it was
// installed, and the run only logs why it installs nothing.
rt::Task<std::expected<std::string, std::string>> settings_check_update(shell::App* app);

}  // namespace tolvi::update
