#include "shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "util/log.h"

namespace tolvi::shell {
namespace {

std::atomic<std::thread::id> g_main_id{};

// One queue drained by one idle source on the default main context: keeps posting order, and
// never runs a closure on the posting thread (g_main_context_invoke would, while the loop is not
// running yet or when called on the GTK thread).
std::mutex g_mu;
std::deque<std::move_only_function<void()>> g_queue;
bool g_scheduled = false;

void run_guarded(std::move_only_function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    util::log("[shell] a main-thread task failed: {}", e.what());
  } catch (...) {
    util::log("[shell] a main-thread task failed");
  }
}

// Runs what was queued before this turn; closures they post wait for the next turn, so input and
// timers get their turns in between.
gboolean drain(gpointer) {
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(g_mu);
    batch.swap(g_queue);
  }
  for (auto& fn : batch) run_guarded(fn);
  std::lock_guard lock(g_mu);
  if (!g_queue.empty()) return G_SOURCE_CONTINUE;
  g_scheduled = false;
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void run_on_main(std::move_only_function<void()> fn) {
  if (!fn) return;
  bool schedule = false;
  {
    std::lock_guard lock(g_mu);
    g_queue.push_back(std::move(fn));
    schedule = !g_scheduled;
    g_scheduled = true;
  }
  if (schedule) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
}

}  // namespace tolvi::shell
