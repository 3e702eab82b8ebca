// Notifications reach the session's notification service; without one, nothing blocks or fails.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include "fake_notifications.h"
#include "harness.h"
#include "shell/notification.h"

namespace tolvi::testing {
namespace {

// Builds an application with the notification plugin and shows one notification from a worker
// thread; returns what the plugin reported.
std::optional<bool> show_one(std::string title, std::string body) {
  std::optional<bool> shown;
  shell::Config c;
  c.app_id = "dev.brov.dictation.tests";
  c.product_name = "Tolvi";
  shell::Builder builder(c);
  builder.plugin(std::make_unique<shell::Notification>());
  auto app = builder.build({"desktop_tests"});
  EXPECT_TRUE(app.has_value());
  if (!app) return shown;
  shell::App& a = **app;
  std::thread([&a, &shown, title, body] {
    a.plugin<shell::Notification>()->show(title, body, [&a, &shown](bool ok) {
      shown = ok;
      a.exit(0);
    });
  }).join();
  g_timeout_add_seconds(
      20, [](gpointer p) -> gboolean { static_cast<shell::App*>(p)->exit(1); return G_SOURCE_REMOVE; },
      &a);
  EXPECT_EQ(a.run(), 0);
  return shown;
}

TEST(Notification, ReachesTheNotificationService) {
  FakeNotifications fake;
  // Text that is not UTF-8 is mended rather than refused.
  EXPECT_EQ(show_one("Tolvi is ready", "Hold Ctrl + Alt + Space to dictate\xff"), true);
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].app, "Tolvi");
  EXPECT_EQ(fake.seen[0].title, "Tolvi is ready");
  EXPECT_TRUE(fake.seen[0].body.starts_with("Hold Ctrl + Alt + Space to dictate"));
}

TEST(Notification, WithoutAServiceItReportsNotShown) {
  EXPECT_EQ(show_one("Tolvi", "nobody listens"), false);
}

}  // namespace
}  // namespace tolvi::testing
