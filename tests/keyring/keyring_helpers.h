#pragma once
// Helpers for tests that run beside a real gnome-keyring (tests/keyring/run-with-keyring.sh).

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace tolvi::testing {

// Locks the keyring's default collection, as a screen lock or `secret-tool lock` would.
inline void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  GList* objects = g_list_append(nullptr, collection);
  gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_EQ(locked, 1) << (error ? error->message : "");
  g_object_unref(collection);
  g_object_unref(service);
}

// Watches the session bus, as a bus monitor, for every request to unlock the keyring: a call of
// the Secret Service's Unlock and any call on a Secret Service prompt (what puts a password
// dialog in front of the user).
class UnlockWatch {
 public:
  UnlockWatch() {
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn_) {
      ADD_FAILURE() << "no bus: " << (error ? error->message : "");
      if (error) g_error_free(error);
      return;
    }
    g_dbus_connection_add_filter(conn_, &UnlockWatch::filter, this, nullptr);
    const gchar* rules[] = {
        "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
        "type='method_call',interface='org.freedesktop.Secret.Prompt'",
        "type='signal',interface='dev.tolvi.Test',member='Marker'", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << "not a monitor: " << (error ? error->message : "");
      if (error) g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }
  ~UnlockWatch() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  UnlockWatch(const UnlockWatch&) = delete;
  UnlockWatch& operator=(const UnlockWatch&) = delete;

  // The unlock requests seen so far, once the bus has passed on everything sent before this call.
  int asks() {
    const int marker = send_marker();
    std::unique_lock lock(mutex_);
    const bool seen =
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return markers_ >= marker; });
    EXPECT_TRUE(seen) << "the bus monitor saw nothing";
    return asks_;
  }

 private:
  int send_marker() {
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      n = ++sent_;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(bus, nullptr) << (error ? error->message : "");
    if (!bus) return n;
    g_dbus_connection_emit_signal(bus, nullptr, "/dev/tolvi/Test", "dev.tolvi.Test", "Marker",
                                  nullptr, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return n;
  }

  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer self_ptr) {
    auto* self = static_cast<UnlockWatch*>(self_ptr);
    if (!incoming) return message;
    const char* iface = g_dbus_message_get_interface(message);
    const std::string interface = iface ? iface : "";
    {
      std::lock_guard lock(self->mutex_);
      if (interface == "dev.tolvi.Test") {
        ++self->markers_;
      } else if (interface.starts_with("org.freedesktop.Secret.")) {
        ++self->asks_;
      } else {
        return message;  // the bus's own answers to this connection
      }
    }
    self->changed_.notify_all();
    // Copies of other clients' traffic: never answered or dispatched here.
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* conn_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int asks_ = 0;
  int markers_ = 0;
  int sent_ = 0;
};

}  // namespace tolvi::testing
