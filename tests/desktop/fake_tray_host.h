#pragma once
// A StatusNotifier host on the test's session bus: it owns org.kde.StatusNotifierWatcher, records
// the items that register, counts the signals they send, and reads them as a desktop panel does:
// their properties, their dbusmenu layout, and the calls a click makes (Activate, the menu's
// "clicked" events).

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/bus_service.h"

namespace tolvi::testing {

class FakeTrayHost {
 public:
  // One entry of an item's menu as GetLayout gives it (defaults filled in as the protocol says).
  struct MenuEntry {
    std::int32_t id = 0;
    std::string type = "standard";
    std::string label;
    bool enabled = true;
    bool visible = true;
  };

  // The bus name the first item registered with, once it has (waits up to `limit`).
  std::optional<std::string> wait_for_item(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
  }
  std::size_t registrations() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // How many times the item sent `signal` (NewIcon, NewToolTip, LayoutUpdated ...).
  int signals(const std::string& signal) {
    std::lock_guard lock(mutex_);
    return signals_[signal];
  }

  // A property of the item (transfer full), or null.
  GVariant* property(const std::string& item, const char* name) {
    GVariant* reply = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
  }
  std::string text_property(const std::string& item, const char* name) {
    GVariant* v = property(item, name);
    if (v == nullptr) return "<none>";
    std::string out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(v, nullptr);
    } else {
      gchar* printed = g_variant_print(v, TRUE);
      out = printed;
      g_free(printed);
    }
    g_variant_unref(v);
    return out;
  }
  // The tooltip's title.
  std::string tooltip(const std::string& item) {
    GVariant* v = property(item, "ToolTip");
    if (v == nullptr) return "<none>";
    const char* title = nullptr;
    g_variant_get_child(v, 2, "&s", &title);
    std::string out = title;
    g_variant_unref(v);
    return out;
  }
  // The first image of IconPixmap: width, height and its ARGB bytes.
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
  };
  std::optional<Pixmap> pixmap(const std::string& item) {
    GVariant* v = property(item, "IconPixmap");
    if (v == nullptr || g_variant_n_children(v) == 0) {
      if (v) g_variant_unref(v);
      return std::nullopt;
    }
    Pixmap p;
    GVariant* bytes = nullptr;
    g_variant_get_child(v, 0, "(ii@ay)", &p.width, &p.height, &bytes);
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    p.argb.assign(data, data + n);
    g_variant_unref(bytes);
    g_variant_unref(v);
    return p;
  }

  // Calls a method of the item (Activate, ContextMenu ...) with two coordinates.
  bool call_item(const std::string& item, const char* method, int x = 0, int y = 0) {
    GVariant* reply = call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                           g_variant_new("(ii)", x, y));
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  // The item's menu: the top level of GetLayout on the path its Menu property names.
  std::optional<std::vector<MenuEntry>> menu(const std::string& item) {
    const std::string path = text_property(item, "Menu");
    const char* const all_properties[] = {nullptr};
    GVariant* reply = call(item, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, all_properties));
    if (reply == nullptr) return std::nullopt;
    std::vector<MenuEntry> entries;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &e.id);
      props = g_variant_get_child_value(child, 1);
      const char* text = nullptr;
      if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
      if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
      gboolean flag = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
      flag = TRUE;
      if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag;
      entries.push_back(std::move(e));
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
  }

  // The revision of the item's menu layout, which the item raises with each new layout.
  std::optional<std::uint32_t> menu_revision(const std::string& item) {
    const std::string path = text_property(item, "Menu");
    const char* const all_properties[] = {nullptr};
    GVariant* reply = call(item, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, 0, all_properties));
    if (reply == nullptr) return std::nullopt;
    std::uint32_t revision = 0;
    g_variant_get_child(reply, 0, "u", &revision);
    g_variant_unref(reply);
    return revision;
  }

  // The menu as lines: "-" for a separator, else "label|on" or "label|off".
  std::vector<std::string> menu_lines(const std::string& item) {
    std::vector<std::string> lines;
    for (const MenuEntry& e : menu(item).value_or(std::vector<MenuEntry>{}))
      lines.push_back(e.type == "separator" ? "-" : e.label + (e.enabled ? "|on" : "|off"));
    return lines;
  }

  // Sends "clicked" for the entry labelled `label`, as a panel does when the user chooses it.
  bool click(const std::string& item, const std::string& label) {
    for (const MenuEntry& e : menu(item).value_or(std::vector<MenuEntry>{})) {
      if (e.label != label) continue;
      const std::string path = text_property(item, "Menu");
      GVariant* reply = call(item, path.c_str(), "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
      if (reply) g_variant_unref(reply);
      return reply != nullptr;
    }
    return false;
  }

 private:
  static constexpr const char* kXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)XML";

  GVariant* call(const std::string& item, const char* path, const char* interface,
                 const char* method, GVariant* parameters) {
    return g_dbus_connection_call_sync(connection_, item.c_str(), path, interface, method,
                                       parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                       nullptr);
  }

  static void on_call(GDBusConnection* connection, const char*, const char*, const char*,
                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeTrayHost*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      {
        std::lock_guard lock(self->mutex_);
        self->items_.push_back(service);
      }
      self->changed_.notify_all();
      g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", service), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* name,
                          GError**, gpointer data) {
    auto* self = static_cast<FakeTrayHost*>(data);
    const std::string n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    for (const auto& item : self->items_) g_variant_builder_add(&list, "s", item.c_str());
    return g_variant_builder_end(&list);
  }

  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                        GVariant*, gpointer data) {
    auto* self = static_cast<FakeTrayHost*>(data);
    {
      std::lock_guard lock(self->mutex_);
      ++self->signals_[signal];
    }
    self->changed_.notify_all();
  }

  static const GDBusInterfaceVTable* vtable() {
    static const GDBusInterfaceVTable table = {on_call, on_get, nullptr, {}};
    return &table;
  }

  // Hears what the items send, as a panel does.
  void subscribe(GDBusConnection* connection) {
    for (const char* interface : {"org.kde.StatusNotifierItem", "com.canonical.dbusmenu"})
      g_dbus_connection_signal_subscribe(connection, nullptr, interface, nullptr, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
  std::map<std::string, int> signals_;
  // Last: it serves calls that use the members above, and stops before they go.
  BusService bus_{"org.kde.StatusNotifierWatcher",
                  "/StatusNotifierWatcher",
                  kXml,
                  vtable(),
                  this,
                  [this](GDBusConnection* c) { subscribe(c); }};
  GDBusConnection* const connection_ = bus_.connection();
};

}  // namespace tolvi::testing
