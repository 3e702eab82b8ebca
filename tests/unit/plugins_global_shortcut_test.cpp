// Global shortcuts without an X display: an error and nothing started.
#include "shell/plugins/global_shortcut.h"

#include <gtest/gtest.h>

#include <cstdlib>

using tolvi::shell::plugins::GlobalShortcuts;
using tolvi::shell::plugins::ShortcutError;

TEST(GlobalShortcutsWithoutDisplay, ReportsNoDisplay) {
  unsetenv("DISPLAY");
  const auto unset = GlobalShortcuts::start();
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().kind, ShortcutError::Kind::NoDisplay);
  EXPECT_EQ(unset.error().message, "there is no X display (DISPLAY is not set)");

  setenv("DISPLAY", "", 1);
  const auto empty = GlobalShortcuts::start();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, ShortcutError::Kind::NoDisplay);
}

TEST(GlobalShortcutsWithoutDisplay, ReportsADisplayThatCannotBeOpened) {
  // A socket path that does not exist: no server can answer.
  const auto result = GlobalShortcuts::start("unix:/nonexistent/tolvi-no-x-server:0");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ShortcutError::Kind::NoDisplay);
}
