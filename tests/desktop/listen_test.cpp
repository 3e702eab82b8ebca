// Native listeners of the application's events and the handles that end them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "harness.h"
#include "util/registration.h"

namespace tolvi::testing {
namespace {

TEST(Listen, EachHandleEndsItsListenerAndReleaseKeepsOne) {
  std::map<std::string, int> heard;
  util::Registration kept, moved_to, once;
  Harness h;
  h.start = [&](shell::App& app) {
    auto count = [&heard](std::string name) {
      return [&heard, name](const Json&) { ++heard[name]; };
    };
    kept = app.listen("t:ping", count("kept"));
    { auto dropped = app.listen("t:ping", count("dropped")); }
    app.listen("t:ping", count("released")).release();
    auto first = app.listen("t:ping", count("moved"));
    moved_to = std::move(first);
    auto reset = app.listen("t:ping", count("reset"));
    reset.reset();
    reset.reset();
    // A listener may end itself while it is being called.
    once = app.listen("t:ping", [&](const Json&) {
      ++heard["once"];
      once.reset();
    });
    app.listen("t:end", [&app](const Json&) { app.exit(0); }).release();
    app.emit("t:ping", 1);
    app.emit("t:ping", 2);
    app.emit("t:end", nullptr);
  };
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(heard, (std::map<std::string, int>{{"kept", 2}, {"released", 2}, {"moved", 2},
                                                {"once", 1}}));
  EXPECT_TRUE(kept);
  EXPECT_FALSE(once);
  // The application is gone: ending its listeners now is harmless.
  kept.reset();
  moved_to.reset();
}

}  // namespace
}  // namespace tolvi::testing
