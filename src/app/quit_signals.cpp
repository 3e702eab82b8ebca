#include "app/quit_signals.h"

#include <glib-unix.h>
#include <pthread.h>

#include <array>
#include <chrono>
#include <csignal>
#include <thread>

#include "dictation/hold.h"
#include "util/log.h"

namespace tolvi::lib {
namespace {

using namespace std::chrono_literals;

// How long the words on their way may take (and the clipboard's hand-over, its last 2 s); the
// whole quit gets a little more.
constexpr auto kWordsWait = 6s;
constexpr auto kQuitBound = 8s;

constexpr std::array<int, 3> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};
std::array<guint, kQuitSignals.size()> g_sources{};

const char* signal_name(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
  }
  return "a signal";
}

// The signal's own ending: what the default action would have done at once.
[[noreturn]] void end_by(int signo) {
  std::signal(signo, SIG_DFL);
  std::raise(signo);
  std::_Exit(128 + signo);
}

struct Asked {
  shell::App* app;
  int signo;
};

gboolean on_quit_signal(gpointer data) {
  const Asked asked = *static_cast<Asked*>(data);
  // Our handlers go, and with them GLib's: the default action (the end, at once) is back for a
  // second signal.
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
    if (g_sources[i] != 0 && kQuitSignals[i] != asked.signo) g_source_remove(g_sources[i]);
    g_sources[i] = 0;
    std::signal(kQuitSignals[i], SIG_DFL);
  }
  util::log("[app] {}: quitting once the last words are typed (a second one ends at once)",
            signal_name(asked.signo));
  std::thread([app = asked.app] {
    pthread_setname_np(pthread_self(), "quit");
    dictation::quit_after_words(app, kWordsWait);
  }).detach();
  dictation::end_quit_within(kQuitBound, end_by, asked.signo);
  return G_SOURCE_REMOVE;
}

}  // namespace

void quit_on_signals(shell::App& app) {
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
    auto* asked = new Asked{&app, kQuitSignals[i]};
    g_sources[i] = g_unix_signal_add_full(G_PRIORITY_HIGH, kQuitSignals[i], &on_quit_signal, asked,
                                          [](gpointer p) { delete static_cast<Asked*>(p); });
  }
}

}  // namespace tolvi::lib
