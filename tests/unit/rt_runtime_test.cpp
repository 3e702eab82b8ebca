// The runtime: starting tasks, program-time sleeps, time-outs and the blocking pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <fstream>
#include <functional>
#include <map>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/lines.h"
#include "support/thread_wakes.h"
#include "util/log.h"

namespace rt = tolvi::rt;
using namespace std::chrono_literals;

namespace {

constexpr auto kLong = std::chrono::hours(1);

rt::Task<int> answer_after(std::chrono::nanoseconds d, int value) {
  co_await rt::sleep(d);
  co_return value;
}

rt::Task<int> fail_after(std::chrono::nanoseconds d) {
  co_await rt::sleep(d);
  throw std::runtime_error("inner failure");
}

TEST(Runtime, BlockOnAndFuturesPassValuesAndExceptions) {
  EXPECT_EQ(rt::block_on(answer_after(1ms, 7)), 7);
  EXPECT_THROW(rt::block_on(fail_after(1ms)), std::runtime_error);
  auto f = rt::spawn_future([n = std::make_unique<int>(5)]() -> rt::Task<int> {
    co_await rt::sleep(1ms);
    co_return *n * 2;  // the callable, with its captures, outlives the statement that started it
  });
  EXPECT_EQ(f.get(), 10);
  rt::block_on([]() -> rt::Task<void> { co_return; }());
}

// Waiting for a task on a runtime thread could stall the runtime: it is refused loudly.
TEST(Runtime, BlockOnRefusesRuntimeThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto nested_block_on = [] {
    tolvi::util::set_log_sink([](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    rt::block_on([]() -> rt::Task<void> {
      rt::block_on(answer_after(0ms, 1));
      co_return;
    }());
  };
  EXPECT_DEATH(nested_block_on(), "rt::block_on was called on a runtime thread");
}

TEST(Runtime, AnExceptionEscapingASpawnedTaskIsLoggedAndTheProcessGoesOn) {
  tolvi::testing::LogCapture log;
  rt::spawn([]() -> rt::Task<void> {
    co_await rt::sleep(1ms);
    throw std::runtime_error("boom");
  });
  rt::spawn(fail_after(0ms));
  ASSERT_TRUE(tolvi::testing::wait_until([&] { return log.lines().size() >= 2; }, 30s));
  std::vector<std::string> lines = log.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"[app] a background task failed: boom",
                                             "[app] a background task failed: inner failure"}));
  EXPECT_EQ(rt::block_on(answer_after(0ms, 3)), 3);
}

TEST(Runtime, TimeoutPassesValuesAndFiresOnTime) {
  auto results = rt::block_on([]() -> rt::Task<std::vector<std::expected<int, rt::TimedOut>>> {
    std::vector<std::expected<int, rt::TimedOut>> r;
    r.push_back(co_await rt::timeout(kLong, answer_after(1ms, 42)));
    r.push_back(co_await rt::timeout(10ms, answer_after(kLong, 1)));
    r.push_back(co_await rt::timeout(0ms, answer_after(kLong, 1)));
    co_return r;
  }());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], 42);
  EXPECT_EQ(results[1], std::unexpected(rt::TimedOut{}));
  EXPECT_EQ(results[2], std::unexpected(rt::TimedOut{}));
}

TEST(Runtime, TimeoutOfAVoidTaskAndOfAFailingTask) {
  rt::block_on([]() -> rt::Task<void> {
    auto done = co_await rt::timeout(kLong, rt::sleep(1ms));
    EXPECT_TRUE(done.has_value());
    auto late = co_await rt::timeout(5ms, rt::sleep(kLong));
    EXPECT_FALSE(late.has_value());
    // A failure of the inner task reaches the caller at once, not as a time-out.
    bool thrown = false;
    try {
      (void)co_await rt::timeout(kLong, fail_after(1ms));
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "inner failure";
    }
    EXPECT_TRUE(thrown);
  }());
}

TEST(Runtime, NestedTimeoutsEachFireAtTheirOwnTime) {
  using Nested = std::expected<std::expected<int, rt::TimedOut>, rt::TimedOut>;
  auto r = rt::block_on([]() -> rt::Task<std::vector<Nested>> {
    std::vector<Nested> r;
    r.push_back(co_await rt::timeout(kLong, rt::timeout(5ms, answer_after(kLong, 1))));
    r.push_back(co_await rt::timeout(5ms, rt::timeout(kLong, answer_after(kLong, 1))));
    r.push_back(co_await rt::timeout(kLong, rt::timeout(kLong, answer_after(1ms, 2))));
    co_return r;
  }());
  ASSERT_EQ(r.size(), 3u);
  ASSERT_TRUE(r[0].has_value());  // the inner time-out fired
  EXPECT_FALSE(r[0]->has_value());
  EXPECT_FALSE(r[1].has_value());  // the outer one fired and cut the inner one short
  ASSERT_TRUE(r[2].has_value() && r[2]->has_value());
  EXPECT_EQ(**r[2], 2);
}

TEST(Runtime, BlockingRunsOffTheRuntimeAndPassesResultsAndExceptions) {
  auto caller = std::this_thread::get_id();
  rt::block_on([&]() -> rt::Task<void> {
    auto task_thread = std::this_thread::get_id();
    auto job_thread = co_await rt::blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(job_thread, task_thread);
    EXPECT_NE(job_thread, caller);
    // Values go to the job as arguments, or in a lambda named before the co_await.
    auto moved = co_await rt::blocking([](std::unique_ptr<std::string>& p) { return *p; },
                                       std::make_unique<std::string>("kept"));
    EXPECT_EQ(moved, "kept");
    auto joined = co_await rt::blocking(
        [](const std::string& a, int n) { return a + std::to_string(n); }, std::string("n="), 4);
    EXPECT_EQ(joined, "n=4");
    auto named = [s = std::string("named"), p = std::make_shared<int>(1)] { return s; };
    EXPECT_EQ(co_await rt::blocking(std::move(named)), "named");
    int side = 0;
    co_await rt::blocking([&side] { side = 9; });
    EXPECT_EQ(side, 9);
    bool thrown = false;
    try {
      co_await rt::blocking([]() -> int { throw std::invalid_argument("bad job"); });
    } catch (const std::invalid_argument& e) {
      thrown = std::string(e.what()) == "bad job";
    }
    EXPECT_TRUE(thrown);
  }());
}

// A time-out does not wait for a blocking job that is still running: the task goes on, and the
// job's late result is dropped.
TEST(Runtime, TimeoutAbandonsARunningBlockingJob) {
  std::promise<void> release_job;
  auto job_may_end = release_job.get_future().share();
  std::promise<void> job_ended;
  auto r = rt::block_on([&]() -> rt::Task<std::expected<int, rt::TimedOut>> {
    co_return co_await rt::timeout(10ms, rt::blocking([&] {
                                     job_may_end.wait();
                                     job_ended.set_value();
                                     return 1;
                                   }));
  }());
  EXPECT_FALSE(r.has_value());
  release_job.set_value();
  job_ended.get_future().wait();
}

// The threads of this process: one entry each in /proc/self/task.
std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The runtime's own threads, and the blocking threads an idle program may keep.
constexpr std::size_t kRuntimeThreads = 4;
constexpr std::size_t kFewBlockingThreads = 4;

// An idle program holds few threads: blocking threads start when jobs need them.
TEST(Runtime, AFreshRuntimeHoldsFewThreads) {
  const std::size_t before = thread_count();
  auto one = []() -> rt::Task<int> { co_return co_await rt::blocking([] { return 1; }); };
  EXPECT_EQ(rt::block_on(one()), 1);
  EXPECT_LE(thread_count(), before + kRuntimeThreads + kFewBlockingThreads);
}

// 64 blocking jobs run side by side (each can end only once all 64 have started), never more at
// once, and the threads of the burst go away again once they have been idle for a while.
TEST(Runtime, SixtyFourBlockingJobsRunAtOnceAndTheirThreadsEndWhenIdle) {
  constexpr int kCap = 64;
  constexpr int kJobs = kCap + 6;
  const std::size_t before = thread_count();
  // Idle blocking threads end after a while of program time: make that while short.
  rt::testing::set_time_scale(1000.0);
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  int running = 0;
  int most = 0;
  auto job = [&]() {
    std::unique_lock lock(mutex);
    ++arrived;
    most = std::max(most, ++running);
    changed.notify_all();
    // Bounded, so that a pool short of threads fails the test instead of hanging it.
    const bool all_started = changed.wait_for(lock, 60s, [&] { return arrived >= kCap; });
    --running;
    return all_started;
  };
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kJobs; ++i)
    done.push_back(rt::spawn_future([&job]() -> rt::Task<bool> { co_return co_await rt::blocking(job); }));
  for (auto& d : done) EXPECT_TRUE(d.get());
  EXPECT_EQ(most, kCap);

  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (thread_count() > before + kRuntimeThreads + kFewBlockingThreads &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(thread_count(), before + kRuntimeThreads + kFewBlockingThreads);
}

using tolvi::testing::thread_switches;

std::map<std::string, long> blocking_thread_switches() {
  return thread_switches("tolvi-blocking");
}

// The blocking threads the pool keeps while idle sleep until a job comes: an idle program's pool
// never wakes, however many of their idle lives pass.
TEST(Runtime, TheBlockingThreadsKeptWhileIdleNeverWake) {
  // An idle life of 30 s is 30 ms here.
  rt::testing::set_time_scale(1000.0);
  auto two = []() -> rt::Task<int> {
    auto a = rt::blocking([] { return 1; });
    co_return co_await std::move(a) + 1;
  };
  EXPECT_EQ(rt::block_on(two()), 2);
  // The threads beyond the kept ones end first.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (blocking_thread_switches().size() > 2 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(10ms);
  // Read once the kept threads have gone to sleep: two looks 20 ms apart agree (an idle life that
  // ended in a wake would come every 30 ms).
  auto kept = blocking_thread_switches();
  for (auto again = kept;; kept = again) {
    std::this_thread::sleep_for(20ms);
    again = blocking_thread_switches();
    if (again == kept || std::chrono::steady_clock::now() > limit) break;
  }
  ASSERT_FALSE(kept.empty());
  ASSERT_LE(kept.size(), 2u);
  // Ten idle lives.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(blocking_thread_switches(), kept);
  rt::testing::set_time_scale(1.0);
}

TEST(Runtime, SleepsRunInProgramTime) {
  rt::testing::set_time_scale(1000.0);
  rt::testing::record_waits(true);
  auto start = std::chrono::steady_clock::now();
  rt::block_on([]() -> rt::Task<void> {
    co_await rt::sleep(20s);
    rt::Notify n;
    (void)co_await n.wait_for(5s);
    // Time-outs are scaled too but are not pauses of the program.
    (void)co_await rt::timeout(30s, rt::Notify().wait());
  }());
  auto real = std::chrono::steady_clock::now() - start;
  rt::sleep_for(2s);
  EXPECT_GE(real, 20ms + 5ms + 30ms);
  EXPECT_LT(real, 20s);
  EXPECT_EQ(rt::testing::recorded_waits(), (std::vector<std::chrono::nanoseconds>{20s, 5s, 2s}));
  rt::testing::record_waits(false);
  rt::sleep_for(1s);
  EXPECT_EQ(rt::testing::recorded_waits().size(), 3u);
}

// A loop's schedule can be read without waiting: scale time up and collect the pauses.
TEST(Runtime, RecordedWaitsShowALoopSchedule) {
  rt::testing::set_time_scale(1e6);
  rt::testing::record_waits(true);
  rt::spawn([]() -> rt::Task<void> {
    const std::chrono::seconds delays[] = {2s, 5s, 10s, 30s};
    for (unsigned failures = 0;; ++failures) co_await rt::sleep(delays[std::min(failures, 3u)]);
  });
  auto waits = rt::testing::await_recorded_waits(6, 30s);
  ASSERT_GE(waits.size(), 6u);
  waits.resize(6);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{2s, 5s, 10s, 30s, 30s, 30s}));
}

// A stopped clock holds every kind of program wait until the test moves it past the wait's end,
// and each wait then ends at once; let run again, the clock goes on from where it stood.
TEST(ProgramClock, AStoppedClockHoldsEachWaitUntilMovedPastItsEnd) {
  rt::testing::record_waits(true);
  rt::testing::freeze_mono();
  struct Case {
    const char* name;
    std::function<std::future<void>()> start;
  };
  const Case cases[] = {
      {"a thread's sleep_for", [] { return std::async(std::launch::async, [] { rt::sleep_for(kLong); }); }},
      {"a task's sleep",
       [] { return rt::spawn_future([]() -> rt::Task<void> { co_await rt::sleep(kLong); }); }},
      {"a Notify wait",
       [] {
         return rt::spawn_future([]() -> rt::Task<void> {
           rt::Notify n;
           EXPECT_FALSE(co_await n.wait_for(kLong));
         });
       }},
      // The inner wait's pause shows that the time-out has begun.
      {"a time-out",
       [] {
         return rt::spawn_future([]() -> rt::Task<void> {
           rt::Notify n;
           auto inner = n.wait_for(2 * kLong);
           EXPECT_EQ(co_await rt::timeout(kLong, std::move(inner)), std::unexpected(rt::TimedOut{}));
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = rt::testing::recorded_waits().size();
    std::future<void> done = c.start();
    ASSERT_TRUE(tolvi::testing::wait_until([&] { return rt::testing::recorded_waits().size() > before; }));
    rt::testing::advance_mono(kLong - 1s);
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    rt::testing::advance_mono(1s);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    done.get();
  }
  const auto stood = rt::mono_now();
  rt::testing::freeze_mono(false);
  EXPECT_GE(rt::mono_now(), stood);
  EXPECT_LT(rt::mono_now(), stood + 1min);
  rt::sleep_for(10ms);  // runs in real time again
}

}  // namespace
