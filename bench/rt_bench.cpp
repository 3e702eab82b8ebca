// Costs of the runtime's basic steps.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "rt/runtime.h"

namespace rt = tolvi::rt;

namespace {

void BM_SemaphoreTryAcquireRelease(benchmark::State& state) {
  rt::Semaphore sem;
  for (auto _ : state) {
    auto permit = sem.try_acquire();
    benchmark::DoNotOptimize(permit);
  }
}
BENCHMARK(BM_SemaphoreTryAcquireRelease);

// co_await acquire() with nobody else waiting, inside one task.
void BM_SemaphoreAcquireReleaseInTask(benchmark::State& state) {
  rt::Semaphore sem;
  rt::block_on([&]() -> rt::Task<void> {
    for (auto _ : state) {
      auto permit = co_await sem.acquire();
      benchmark::DoNotOptimize(permit);
    }
  }());
}
BENCHMARK(BM_SemaphoreAcquireReleaseInTask)->UseRealTime();

// Two tasks taking turns: every acquire waits and is handed the permit by the other task.
void BM_SemaphoreHandOver(benchmark::State& state) {
  rt::Semaphore sem;
  std::atomic<bool> stop{false};
  auto other = rt::spawn_future([&]() -> rt::Task<void> {
    while (!stop) {
      auto permit = co_await sem.acquire();
      co_await rt::sleep(std::chrono::nanoseconds(0));
    }
  });
  rt::block_on([&]() -> rt::Task<void> {
    for (auto _ : state) {
      auto permit = co_await sem.acquire();
      co_await rt::sleep(std::chrono::nanoseconds(0));
    }
  }());
  stop = true;
  other.get();
}
BENCHMARK(BM_SemaphoreHandOver)->UseRealTime();

rt::Task<int> trivial() {
  co_return 1;
}

// Start a task from a plain thread and wait for its value.
void BM_SpawnAndJoin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rt::block_on(trivial()));
}
BENCHMARK(BM_SpawnAndJoin)->UseRealTime();

// A round trip to the blocking pool and back.
void BM_BlockingRoundTrip(benchmark::State& state) {
  rt::block_on([&]() -> rt::Task<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await rt::blocking([] { return 1; }));
  }());
}
BENCHMARK(BM_BlockingRoundTrip)->UseRealTime();

void BM_TimeoutAroundAFinishedTask(benchmark::State& state) {
  rt::block_on([&]() -> rt::Task<void> {
    for (auto _ : state) {
      benchmark::DoNotOptimize(co_await rt::timeout(std::chrono::seconds(5), trivial()));
    }
  }());
}
BENCHMARK(BM_TimeoutAroundAFinishedTask)->UseRealTime();

}  // namespace
