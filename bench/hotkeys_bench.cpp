#include <benchmark/benchmark.h>

#include "hotkeys/chord.h"
#include "hotkeys/key_machine.h"

namespace {

using namespace tolvi::hotkeys;

// One press or release on the state alone (the rules, the cues, the hold checks).
void BM_ShortcutEdge(benchmark::State& bench) {
  KeyState state;
  std::uint64_t now = 1000;
  bool down = true;
  for (auto _ : bench) {
    auto out = shortcut_edge(state, HoldKey::Dictate, down, now, true);
    benchmark::DoNotOptimize(out);
    down = !down;
    now += 100;
  }
}
BENCHMARK(BM_ShortcutEdge);

// One edge as a key source makes it: the lock, the rules, the offers to the action queue, and the
// receiver taking them off again.
void BM_KeyEventThroughQueue(benchmark::State& bench) {
  install_key_state();
  auto [tx, rx] = bounded_queue<KeyMessage>(kKeyQueueCapacity);
  ACTION_SENDER.set(std::move(tx));
  std::uint64_t now = 1000;
  bool down = true;
  for (auto _ : bench) {
    on_key_event_at(HoldKey::Dictate, down, now);
    down = !down;
    now += 100;
    while (rx.try_recv()) {
    }
  }
}
BENCHMARK(BM_KeyEventThroughQueue);

void BM_ParseHotkey(benchmark::State& bench) {
  for (auto _ : bench) {
    auto chord = parse_hotkey("ControlLeft + AltLeft + Space");
    benchmark::DoNotOptimize(chord);
  }
}
BENCHMARK(BM_ParseHotkey);

}  // namespace
