// Notifications reach the session's notification service; without one, nothing blocks or fails.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include "harness.h"
#include "shell/notification.h"

namespace tolvi::testing {
namespace {

// A notification service on its own connection to the test's session bus.
class FakeNotifications {
 public:
  struct Seen {
    std::string app, title, body;
  };

  FakeNotifications() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          const gchar *app, *icon, *title, *body;
          guint32 replaces;
          g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body,
                        nullptr, nullptr, nullptr);
          static_cast<FakeNotifications*>(data)->seen.push_back({app, title, body});
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (r) g_variant_unref(r);
  }
  ~FakeNotifications() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  std::vector<Seen> seen;

 private:
  GDBusConnection* bus_ = nullptr;
};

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
