#include "dictation/clip_keep.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "account/online.h"
#include "rt/clock.h"
#include "settings/paths.h"
#include "util/call_trace.h"
#include "util/log.h"

namespace tolvi::dictation {
namespace {

using namespace std::chrono_literals;

// Between reads of a key the keyring did not give: a hung keyring takes the bus's 25 s to fail
// each read, a locked one fails at once.
constexpr std::chrono::seconds kFirstPause{2};
constexpr std::chrono::seconds kLongestPause{60};

std::mutex g_mu;
std::vector<ClipToKeep> g_waiting;
std::size_t g_held = 0;  // waiting, or taken by the keeper and not yet written
bool g_keeper = false;   // the keeper thread runs

void wake_sender() {
  call_trace::note("wake_sender");
  offline::wake_sender().notify();
}

// Writes the clip under the key; false when it could not be written.
bool save(const offline::PendingDir& dir, const ClipToKeep& clip) {
  auto saved = offline::save_clip(dir, clip.wav, clip.speech_ms, clip.target, clip.at_ms);
  if (!saved) {
    util::log("[dictation] the clip could not be kept: {}", saved.error());
    return false;
  }
  call_trace::note("kept clip " + saved->id);
  return true;
}

// Reads the key again and again until the keyring gives it, then keeps every clip waiting; ends
// when none waits.
void keeper() {
  pthread_setname_np(pthread_self(), "clip-keep");
  std::chrono::seconds pause = kFirstPause;
  for (;;) {
    rt::sleep_for(pause);
    const std::optional<offline::PendingDir> dir = offline::pending_dir(auth::MayPrompt::No);
    if (!dir) {
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    pause = kFirstPause;
    std::vector<ClipToKeep> clips;
    {
      std::lock_guard lock(g_mu);
      clips.swap(g_waiting);
    }
    std::size_t kept = 0;
    for (const ClipToKeep& clip : clips) kept += save(*dir, clip) ? 1 : 0;
    util::log("[dictation] the keyring gave the key: {} clip(s) kept that waited for it", kept);
    if (kept > 0) wake_sender();
    std::lock_guard lock(g_mu);
    g_held -= clips.size();
    if (g_waiting.empty()) {
      g_keeper = false;
      return;
    }
  }
}

}  // namespace

ClipKept keep_clip(ClipToKeep clip) {
  if (!lib::app_data_dir()) {
    util::log("[dictation] the clip could not be kept: no data folder");
    return ClipKept::Lost;
  }
  const std::optional<offline::PendingDir> dir = offline::pending_dir(auth::MayPrompt::No);
  if (dir) {
    if (!save(*dir, clip)) return ClipKept::Lost;
    wake_sender();
    return ClipKept::Kept;
  }
  util::log("[dictation] the clip waits to be kept: the keyring did not give its key");
  std::lock_guard lock(g_mu);
  g_waiting.push_back(std::move(clip));
  ++g_held;
  if (!g_keeper) {
    g_keeper = true;
    std::thread(keeper).detach();
  }
  return ClipKept::Waiting;
}

bool clips_waiting_for_key() {
  std::lock_guard lock(g_mu);
  return g_held > 0;
}

}  // namespace tolvi::dictation
