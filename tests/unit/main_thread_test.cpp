// Work posted to the GTK thread runs there in the order it was posted, whoever posted it.
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/main_thread.h"

namespace tolvi::testing {
namespace {

using shell::run_on_main;

// Turns the default main context until `done` or a generous limit.
void turn_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE);
}

TEST(MainThread, PostsFromTheMainThreadRunLaterAndInOrder) {
  shell::mark_main_thread();
  std::vector<std::string> ran;
  // Before the loop turns, as the setup of the application does.
  run_on_main([&] {
    ran.push_back("first");
    // A post from a posted closure queues behind everything posted before it.
    run_on_main([&] { ran.push_back("from first"); });
    ran.push_back("first ends");
  });
  run_on_main([&] { ran.push_back("second"); });
  ran.push_back("caller goes on");
  turn_until([&] { return ran.size() == 5; });
  EXPECT_EQ(ran, (std::vector<std::string>{"caller goes on", "first", "first ends", "second",
                                           "from first"}));
}

TEST(MainThread, PostsFromAnotherThreadAndTheMainThreadKeepTheirOrder) {
  shell::mark_main_thread();
  std::vector<std::string> ran;
  std::thread worker([&] { run_on_main([&] { ran.push_back("worker"); }); });
  worker.join();
  run_on_main([&] { ran.push_back("main"); });
  turn_until([&] { return ran.size() == 2; });
  EXPECT_EQ(ran, (std::vector<std::string>{"worker", "main"}));
}

TEST(MainThread, WaitingOnTheMainThreadRunsAtOnceAndOthersGetTheAnswer) {
  shell::mark_main_thread();
  EXPECT_EQ(shell::run_on_main_wait([] { return 7; }), 7);
  std::atomic<int> answer{0};
  std::thread worker([&] { answer = shell::run_on_main_wait([] { return 9; }); });
  turn_until([&] { return answer.load() != 0; });
  worker.join();
  EXPECT_EQ(answer.load(), 9);
}

}  // namespace
}  // namespace tolvi::testing
