// The two tray actions that outlive their click: the quit and the send of saved dictations.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "dictation/hold.h"
#include "dictation/saved_sending.h"
#include "rt/runtime.h"
#include "shell/app.h"
#include "util/log.h"
#include "windows/tray/tray_window.h"

namespace tolvi::tray_window {

namespace {
// Set by the first quit; the process ends with it.
std::atomic<bool> g_quitting{false};

// The words and the clipboard's hand-over get 12 s, the exit after them 2 s: the quit never takes
// longer, whatever a clipboard manager does.
constexpr std::chrono::seconds kQuitBound{14};
}  // namespace

void quit_app(shell::App* app) {
  if (g_quitting.exchange(true)) {
    util::log("[tray] quit is already under way");
    return;
  }
  try {
    dictation::end_quit_within(kQuitBound, std::_Exit, 0);
    std::thread([app] {
      pthread_setname_np(pthread_self(), "quit");
      dictation::quit_after_words(app);
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the words cannot be waited for; the quit itself still happens.
    util::log("[tray] the quit could not wait for the last words: {}", e.what());
    if (app) app->exit(0);
  }
}

void send_saved_task(shell::App* app) {
  rt::spawn(offline::send_saved_clips(app, true));
}

}  // namespace tolvi::tray_window
