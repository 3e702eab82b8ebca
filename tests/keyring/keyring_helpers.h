#pragma once
// Helpers for tests that run beside a real gnome-keyring (tests/keyring/run-with-keyring.sh).

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// Watches the session bus, as a bus monitor, for the Secret Service calls that `rules` (match
// rules of method calls) select.
class SecretCallWatch {
 public:
  explicit SecretCallWatch(std::vector<std::string> rules) {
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
    g_dbus_connection_add_filter(conn_, &SecretCallWatch::filter, this, nullptr);
    rules.emplace_back("type='signal',interface='dev.tolvi.Test',member='Marker'");
    std::vector<const gchar*> rule_texts;
    for (const auto& rule : rules) rule_texts.push_back(rule.c_str());
    rule_texts.push_back(nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(^asu)", rule_texts.data(), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << "not a monitor: " << (error ? error->message : "");
      if (error) g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }
  ~SecretCallWatch() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  SecretCallWatch(const SecretCallWatch&) = delete;
  SecretCallWatch& operator=(const SecretCallWatch&) = delete;

  // The calls seen so far, once the bus has passed on everything sent before this call.
  int calls() {
    const int marker = send_marker();
    std::unique_lock lock(mutex_);
    const bool seen =
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return markers_ >= marker; });
    EXPECT_TRUE(seen) << "the bus monitor saw nothing";
    return calls_;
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
    auto* self = static_cast<SecretCallWatch*>(self_ptr);
    if (!incoming) return message;
    const char* iface = g_dbus_message_get_interface(message);
    const std::string interface = iface ? iface : "";
    {
      std::lock_guard lock(self->mutex_);
      if (interface == "dev.tolvi.Test") {
        ++self->markers_;
      } else if (interface.starts_with("org.freedesktop.Secret.")) {
        ++self->calls_;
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
  int calls_ = 0;
  int markers_ = 0;
  int sent_ = 0;
};

// Every request to unlock the keyring: a call of the Secret Service's Unlock and any call on a
// Secret Service prompt (what puts a password dialog in front of the user).
class UnlockWatch : public SecretCallWatch {
 public:
  UnlockWatch()
      : SecretCallWatch({"type='method_call',interface='org.freedesktop.Secret.Service',"
                         "member='Unlock'",
                         "type='method_call',interface='org.freedesktop.Secret.Prompt'"}) {}
  int asks() { return calls(); }
};

// Every lookup of keyring items (the program's reads each search once).
class LookupWatch : public SecretCallWatch {
 public:
  LookupWatch()
      : SecretCallWatch({"type='method_call',interface='org.freedesktop.Secret.Service',"
                         "member='SearchItems'"}) {}
};

// The keyring daemon's process, as the session bus knows it.
inline pid_t keyring_daemon_pid() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    ADD_FAILURE() << (error ? error->message : "no bus");
    if (error) g_error_free(error);
    return 0;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    ADD_FAILURE() << (error ? error->message : "no keyring daemon");
    if (error) g_error_free(error);
    return 0;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// A process stopped (SIGSTOP) until resumed or until this goes out of scope.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(::kill(pid, SIGSTOP) == 0 ? pid : 0) {}
  ~Stopped() { resume(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  bool ok() const { return pid_ > 0; }
  void resume() {
    if (pid_ > 0) ::kill(std::exchange(pid_, 0), SIGCONT);
  }

 private:
  pid_t pid_;
};

}  // namespace tolvi::testing
