#include "util/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(OnceCell, KeepsTheFirstValue) {
  tolvi::util::OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "first");
  EXPECT_EQ(cell.get_or_init([] { return std::string("third"); }), "first");
}

TEST(OnceCell, ConcurrentFirstUsersBuildOnce) {
  tolvi::util::OnceCell<int> cell;
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      int v = cell.get_or_init([&] {
        builds.fetch_add(1);
        return i;
      });
      EXPECT_EQ(v, *cell.get());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
}

}  // namespace
