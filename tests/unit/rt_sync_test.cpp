// Semaphore and Notify: FIFO hand-over, cancellation while waiting and after being handed the
// token, the stored notify permit.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/runtime.h"

namespace rt = tolvi::rt;
using namespace std::chrono_literals;

namespace {

constexpr auto kLong = std::chrono::hours(1);

TEST(Semaphore, TryAcquireHoldsAndReleasesThePermit) {
  rt::Semaphore sem;
  auto first = sem.try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());
  first->release();
  EXPECT_FALSE(*first);
  first->release();  // a second release gives back nothing
  auto second = sem.try_acquire();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());
  {
    rt::Semaphore::Permit moved = std::move(*second);
    EXPECT_FALSE(sem.try_acquire().has_value());
  }
  EXPECT_TRUE(sem.try_acquire().has_value());
}

// Many tasks queue up in a known order while the permit is held; other tasks hammer try_acquire
// from other threads meanwhile. The queued tasks get the permit strictly in arrival order and
// nobody jumps the queue.
TEST(Semaphore, ServesWaitersInArrivalOrderUnderContention) {
  constexpr int kWaiters = 200;
  constexpr int kBargers = 4;
  rt::Semaphore sem;
  auto held = sem.try_acquire();
  ASSERT_TRUE(held.has_value());

  std::mutex mutex;
  std::vector<int> order;  // waiter numbers; -1 for a permit taken with try_acquire
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  auto enter = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
  };

  std::vector<std::future<void>> bargers;
  for (int b = 0; b < kBargers; ++b) {
    bargers.push_back(rt::spawn_future([&]() -> rt::Task<void> {
      while (!stop) {
        if (auto p = sem.try_acquire()) {
          enter();
          {
            std::lock_guard lock(mutex);
            order.push_back(-1);
          }
          inside.fetch_sub(1);
        }
        co_await rt::sleep(0ms);
      }
    }));
  }

  rt::block_on([&]() -> rt::Task<void> {
    // Tasks started on one strand run their first steps, up to the wait, in the order started.
    auto queue_strand = asio::make_strand(co_await asio::this_coro::executor);
    std::atomic<int> finished{0};
    rt::Notify all_done;
    for (int i = 0; i < kWaiters; ++i) {
      asio::co_spawn(
          queue_strand,
          [&, i]() -> rt::Task<void> {
            auto permit = co_await sem.acquire();
            enter();
            {
              std::lock_guard lock(mutex);
              order.push_back(i);
            }
            co_await rt::sleep(0ms);  // hold the permit across a suspension
            inside.fetch_sub(1);
            permit.release();
            if (finished.fetch_add(1) + 1 == kWaiters) all_done.notify();
          },
          asio::detached);
    }
    co_await asio::co_spawn(
        queue_strand, []() -> rt::Task<void> { co_return; }, asio::use_awaitable);
    held->release();
    co_await all_done.wait();
  }());
  stop = true;
  for (auto& f : bargers) f.get();

  EXPECT_FALSE(overlapped.load());
  std::vector<int> waiters;
  std::size_t last_waiter_at = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (order[k] >= 0) {
      waiters.push_back(order[k]);
      last_waiter_at = k;
    }
  }
  ASSERT_EQ(waiters.size(), static_cast<std::size_t>(kWaiters));
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(waiters[i], i);
  for (std::size_t k = 0; k < last_waiter_at; ++k) {
    EXPECT_GE(order[k], 0) << "try_acquire got the permit while tasks were waiting";
  }
}

// Tasks on their own strands take the permit many times each: never two at once, and every
// acquire is served.
TEST(Semaphore, ExcludesAcrossThreads) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 200;
  rt::Semaphore sem;
  int counter = 0;  // guarded by the semaphore only
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(rt::spawn_future([&]() -> rt::Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto permit = co_await sem.acquire();
        if (inside.fetch_add(1) != 0) overlapped = true;
        int seen = counter;
        if (r % 8 == 0) co_await rt::sleep(0ms);
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    }));
  }
  for (auto& f : tasks) f.get();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_TRUE(sem.try_acquire().has_value());
}

TEST(Semaphore, TimedOutWaiterNeitherTakesNorLeaksThePermit) {
  rt::Semaphore sem;
  auto held = sem.try_acquire();
  ASSERT_TRUE(held.has_value());
  auto results = rt::block_on([&]() -> rt::Task<std::vector<bool>> {
    std::vector<bool> got;
    // Gives up while queued.
    auto r = co_await rt::timeout(20ms, sem.acquire());
    got.push_back(r.has_value());
    // A later waiter is served once the holder lets go: the abandoned one left the queue.
    auto later = rt::spawn_future([&]() -> rt::Task<bool> {
      auto p = co_await rt::timeout(kLong, sem.acquire());
      co_return p.has_value();
    });
    co_await rt::sleep(20ms);
    held->release();
    got.push_back(co_await rt::blocking([&] { return later.get(); }));
    co_return got;
  }());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_TRUE(sem.try_acquire().has_value());
}

// The permit is handed to a waiter and its task is cancelled before it resumes: the permit goes on
// to the next waiter instead of being lost.
TEST(Semaphore, WaiterCancelledAfterHandOverGivesThePermitOn) {
  rt::Semaphore sem;
  auto outcome = rt::block_on([&]() -> rt::Task<std::pair<bool, bool>> {
    auto strand = co_await asio::this_coro::executor;
    auto held = sem.try_acquire();
    asio::cancellation_signal cancel;
    std::promise<bool> first_done;
    asio::co_spawn(strand, sem.acquire(),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr e, rt::Semaphore::Permit p) {
                                                  first_done.set_value(!e && static_cast<bool>(p));
                                                }));
    auto second = rt::spawn_future([&]() -> rt::Task<bool> {
      auto p = co_await rt::timeout(kLong, sem.acquire());
      co_return p.has_value();
    });
    co_await rt::sleep(20ms);  // the second waiter queues behind the first
    // Both steps run on this strand before the first waiter can resume.
    held->release();
    cancel.emit(asio::cancellation_type::terminal);
    bool first = co_await rt::blocking([&] { return first_done.get_future().get(); });
    bool next = co_await rt::blocking([&] { return second.get(); });
    co_return std::pair{first, next};
  }());
  EXPECT_FALSE(outcome.first);
  EXPECT_TRUE(outcome.second);
  EXPECT_TRUE(sem.try_acquire().has_value());
}

TEST(Notify, StoresOnePermitForTheNextWait) {
  rt::Notify n;
  auto got = rt::block_on([&]() -> rt::Task<std::vector<bool>> {
    std::vector<bool> got;
    n.notify();
    n.notify();  // a second signal before a wait adds nothing
    got.push_back(co_await n.wait_for(kLong));
    got.push_back(co_await n.wait_for(20ms));
    // A wait that timed out did not use up the next signal.
    n.notify();
    got.push_back(co_await n.wait_for(kLong));
    co_return got;
  }());
  EXPECT_EQ(got, (std::vector<bool>{true, false, true}));
}

TEST(Notify, WakesOneWaiterAtATime) {
  rt::Notify n;
  auto waiter = [&]() -> rt::Task<void> { co_await n.wait(); };
  std::vector<std::future<void>> waiters;
  waiters.push_back(rt::spawn_future(waiter));
  waiters.push_back(rt::spawn_future(waiter));
  auto ready = [&] {
    int count = 0;
    for (auto& w : waiters) count += w.wait_for(0s) == std::future_status::ready;
    return count;
  };
  std::this_thread::sleep_for(20ms);
  n.notify();
  while (ready() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ready(), 1);
  n.notify();
  for (auto& w : waiters) w.get();
}

TEST(Notify, WaiterCancelledAfterTheSignalLeavesItStored) {
  rt::Notify n;
  bool woke_again = rt::block_on([&]() -> rt::Task<bool> {
    auto strand = co_await asio::this_coro::executor;
    asio::cancellation_signal cancel;
    std::promise<bool> first_done;
    asio::co_spawn(strand, n.wait(),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr e) { first_done.set_value(!e); }));
    co_await asio::post(strand, asio::use_awaitable);  // the waiter queues first
    n.notify();
    cancel.emit(asio::cancellation_type::terminal);
    bool first = co_await rt::blocking([&] { return first_done.get_future().get(); });
    co_return !first && co_await n.wait_for(kLong);
  }());
  EXPECT_TRUE(woke_again);
}

}  // namespace
