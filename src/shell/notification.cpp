#include "shell/notification.h"

#include <gio/gio.h>

#include "util/gobj.h"
#include "shell/main_thread.h"

namespace tolvi::shell {
namespace {

struct Pending {
  std::string app_name;
  std::string title;
  std::string body;
  std::function<void(bool)> shown;
};

void report(Pending* p, bool ok) {
  if (p->shown) {
    try {
      p->shown(ok);
    } catch (...) {
    }
  }
  delete p;
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) g_variant_unref(reply);
  report(p, reply != nullptr);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) {
    report(p, false);
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", p->app_name.c_str(), 0u, "", p->title.c_str(),
                    p->body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified, p);
  g_object_unref(bus);
}

}  // namespace

std::expected<void, std::string> Notification::init(App& app) {
  app_name_ = app.config().product_name;
  return {};
}

void Notification::show(std::string title, std::string body, std::function<void(bool)> shown) {
  // The bus carries UTF-8 only.
  auto valid = [](const std::string& text) {
    detail::GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return std::string(fixed.get());
  };
  auto* p = new Pending{valid(app_name_), valid(title), valid(body), std::move(shown)};
  // The asynchronous calls finish on the GTK thread's loop.
  run_on_main([p] { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, p); });
}

}  // namespace tolvi::shell
