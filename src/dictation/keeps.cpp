#include "dictation/keeps.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "account/history/history.h"
#include "account/online.h"
#include "account/sealed.h"
#include "dictation/pill.h"
#include "shell/app.h"
#include "shell/notification.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "settings/paths.h"
#include "util/call_trace.h"
#include "util/log.h"

namespace tolvi::dictation {
namespace {

using namespace std::chrono_literals;

// Between reads of a key the keyring refused at once (a locked keyring, an entry that is not a
// key). A read the keyring was slow to refuse is made again at once instead: a keyring that hangs
// then finds the next read waiting the moment it wakes.
constexpr std::chrono::nanoseconds kFirstPause = 2s;
constexpr std::chrono::nanoseconds kLongestPause = 60s;

constexpr const char* kNotKeptNote = "Your words could not be kept · the data folder refused them";
// At a quit, how long the notification service may take to take the notice of what was lost.
constexpr std::chrono::milliseconds kNoticeTaken{1000};

struct Keep {
  std::uint64_t number = 0;          // in the order handed over
  std::optional<std::string> words;  // for the history
  std::optional<ClipToKeep> clip;    // to send again later
  shell::App* app = nullptr;         // told when the clip cannot be kept
};

std::mutex g_mu;
std::deque<Keep> g_waiting;
KeepsWaiting g_left;     // handed over and not yet made (or dropped)
bool g_keeper = false;   // the keeper runs
bool g_pausing = false;  // the keeper waits before it asks the keyring again
std::uint64_t g_handed = 0;  // keeps handed over so far
// The newest words handed over and the number of their keep, until it is made.
std::optional<std::pair<std::uint64_t, std::string>> g_newest_words;

std::string dictations(std::size_t n) {
  return fmt::format("{} dictation{}", n, n == 1 ? "" : "s");
}

void count(const Keep& keep, bool made) {
  std::size_t& n = keep.words ? g_left.words : g_left.clips;
  n = made ? n - 1 : n + 1;
}

#ifdef TOLVI_TEST_HOOKS
// TOLVI_TEST_KEEPER_START_FAILS=N: the first N starts of the keeper fail as a thread start does
// when the system has no thread to give.
bool start_fails() {
  static std::mutex mu;
  static int left = [] {
    const char* n = std::getenv("TOLVI_TEST_KEEPER_START_FAILS");
    return n ? std::atoi(n) : 0;
  }();
  std::lock_guard lock(mu);
  return left > 0 && left-- > 0;
}
#endif

// The pending folder and the key, read once for a round of keeps. Blocking (the keyring).
std::optional<offline::PendingDir> read_key() {
  return offline::pending_dir(auth::MayPrompt::No);
}

void wake_sender() {
  call_trace::note("wake_sender");
  offline::wake_sender().notify();
}

// Makes the keeps of `round`, oldest first, taking each from its front once made. Blocking.
void make(const offline::PendingDir& dir, const std::shared_ptr<std::deque<Keep>>& round) {
  std::size_t kept = 0;
  shell::App* refused = nullptr;
  bool lost = false;
  while (!round->empty()) {
    const Keep& keep = round->front();
    if (keep.words) {
      dictation_history::keep_dictation(*keep.words, dir.key);
    } else if (keep.clip) {
      const ClipToKeep& clip = *keep.clip;
      auto saved = offline::save_clip(dir, clip.wav, clip.speech_ms, clip.target, clip.at_ms);
      if (saved) {
        call_trace::note("kept clip " + saved->id);
        ++kept;
      } else {
        util::log("[dictation] the clip could not be kept: {}", saved.error());
        refused = keep.app;
        lost = true;
      }
    }
    {
      std::lock_guard lock(g_mu);
      count(keep, true);
      if (g_newest_words && g_newest_words->first == keep.number) g_newest_words.reset();
    }
    round->pop_front();
  }
  if (kept > 0) wake_sender();
  if (lost) {
    call_trace::note("show_note:" + std::string(kNotKeptNote));
    show_note(refused, kNotKeptNote, false);
  }
}

// Reads the key until the keyring gives it, makes every keep waiting, and ends once none waits.
rt::Task<void> keeper() {
  std::chrono::nanoseconds pause = kFirstPause;
  bool told = false;
  for (;;) {
    const auto asked = rt::mono_now();
    std::optional<offline::PendingDir> dir;
    try {
      auto read = rt::blocking(&read_key);
      dir = co_await std::move(read);
    } catch (const std::exception& e) {
      util::log("[dictation] the key for what waits to be kept could not be read: {}", e.what());
    }
    if (!dir) {
      if (!told) {
        util::log("[dictation] what was said waits to be kept: the keyring did not give its key");
        told = true;
      }
      if (rt::mono_now() - asked >= kFirstPause) {
        pause = kFirstPause;
        continue;
      }
      {
        std::lock_guard lock(g_mu);
        g_pausing = true;
      }
      co_await rt::sleep(pause);
      {
        std::lock_guard lock(g_mu);
        g_pausing = false;
      }
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    pause = kFirstPause;
    auto round = std::make_shared<std::deque<Keep>>();
    {
      std::lock_guard lock(g_mu);
      round->swap(g_waiting);
    }
    if (told) util::log("[dictation] the keyring gave the key: {} waiting kept", round->size());
    told = false;
    try {
      auto made = rt::blocking(&make, *dir, round);
      co_await std::move(made);
    } catch (const std::exception& e) {
      util::log("[dictation] what waits to be kept could not be kept now: {}", e.what());
    }
    std::lock_guard lock(g_mu);
    // What a round did not make goes first in the next.
    g_waiting.insert(g_waiting.begin(), std::make_move_iterator(round->begin()),
                     std::make_move_iterator(round->end()));
    if (g_waiting.empty()) {
      g_keeper = false;
      co_return;
    }
  }
}

// Hands `keep` over and starts the keeper unless it runs. A keeper that cannot be started
// leaves it waiting, and the next keep handed over starts it again.
void hand_over(Keep keep) {
  {
    std::lock_guard lock(g_mu);
    count(keep, false);
    keep.number = ++g_handed;
    if (keep.words) g_newest_words.emplace(keep.number, *keep.words);
    g_waiting.push_back(std::move(keep));
    if (g_keeper) return;
    g_keeper = true;
  }
  try {
#ifdef TOLVI_TEST_HOOKS
    if (start_fails())
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
#endif
    rt::spawn([]() { return keeper(); });
  } catch (const std::exception& e) {
    std::lock_guard lock(g_mu);
    g_keeper = false;
    util::log("[dictation] the keeper could not be started ({}): {} wait to be kept", e.what(),
              dictations(g_left.words + g_left.clips));
  }
}

}  // namespace

void keep_words(std::string words) {
  if (!lib::app_data_dir()) return;  // no history without a data folder
  call_trace::note("history:keep");
  hand_over(Keep{0, std::move(words), std::nullopt, nullptr});
}

bool keep_clip(shell::App* app, ClipToKeep clip) {
  if (!lib::app_data_dir()) {
    util::log("[dictation] the clip could not be kept: no data folder");
    return false;
  }
  call_trace::note("keep clip");
  hand_over(Keep{0, std::nullopt, std::move(clip), app});
  return true;
}

KeepsWaiting keeps_waiting() {
  std::lock_guard lock(g_mu);
  return g_left;
}

bool keeps_under_way() {
  std::lock_guard lock(g_mu);
  return g_left != KeepsWaiting{} && g_keeper && !g_pausing;
}

std::optional<std::string> newest_words_waiting() {
  std::lock_guard lock(g_mu);
  if (!g_newest_words) return std::nullopt;
  return g_newest_words->second;
}

void tell_keeps_lost(shell::App* app) {
  const KeepsWaiting left = keeps_waiting();
  if (left == KeepsWaiting{}) return;
  util::log(
      "[dictation] quit before the keyring gave this computer's key: {} could not be kept ({} "
      "typed and not in the history, {} not sent)",
      dictations(left.words + left.clips), left.words, left.clips);
  auto* notes = app ? app->plugin<shell::Notification>() : nullptr;
  if (!notes) return;
  std::string body = "The keyring did not answer before Tolvi quit.";
  if (left.words > 0)
    body += fmt::format(" {} typed meanwhile {} not in your history.", dictations(left.words),
                        left.words == 1 ? "is" : "are");
  if (left.clips > 0)
    body += fmt::format(" {} could not be saved to send later, so {} not typed.",
                        dictations(left.clips), left.clips == 1 ? "it was" : "they were");
  auto shown = std::make_shared<std::promise<void>>();
  std::future<void> taken = shown->get_future();
  notes->show(fmt::format("Tolvi could not keep {}", dictations(left.words + left.clips)), body,
              [shown](bool) { shown->set_value(); });
  taken.wait_for(rt::real_duration(kNoticeTaken));
}

}  // namespace tolvi::dictation
