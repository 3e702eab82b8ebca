#include "hotkeys/portal.h"

#include <gio/gio.h>

#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <stdexcept>

#include "util/gobj.h"
#include "util/log.h"
#include "util/registration.h"

namespace tolvi::hotkeys {

std::optional<HoldKey> hold_key_from_id(std::string_view id) {
  for (HoldKey key : kHoldKeys) {
    if (id == hold_key_word(key)) return key;
  }
  return std::nullopt;
}

shell::plugins::ShortcutHandler on_shortcut_event(HoldKey key) {
  return [key](const shell::plugins::Accelerator&, shell::plugins::ShortcutState state) {
    on_key_event(key, state == shell::plugins::ShortcutState::Pressed);
  };
}

}  // namespace tolvi::hotkeys

namespace tolvi::hotkeys_linux {

using hotkeys::Chord;
using hotkeys::HoldKey;

namespace {

using namespace std::chrono_literals;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr std::string_view kRequestPathPrefix = "/org/freedesktop/portal/desktop/request/";

// The portal failed us: the listener ends with this text.
struct PortalFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Response {
  std::uint32_t code = 0;
  std::string session_handle;
};

// What the bus thread hands the listener. The filter runs on GDBus's own thread, so every field
// is behind the mutex.
struct Inbox {
  std::mutex mutex;
  std::string portal;   // the portal's unique name; nothing counts until it is known
  std::string session;  // our session handle; no edge counts until it is known
  std::deque<std::pair<HoldKey, bool>> edges;
  std::map<std::string, Response> responses;
  std::shared_ptr<BindingSlot> slot;
};

std::string text_of(const util::GErrorOut& error) {
  return error && error->message != nullptr ? error->message : "unknown";
}

std::string token() {
  return fmt::format("tolvi_{:08x}{:08x}", g_random_int(), g_random_int());
}

// Sees every incoming message; keeps the portal's own signals and passes everything on.
GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) {
    return message;
  }
  auto* inbox = static_cast<Inbox*>(data);
  const char* sender = g_dbus_message_get_sender(message);
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (sender == nullptr || interface == nullptr || member == nullptr || path == nullptr ||
      body == nullptr) {
    return message;
  }
  const std::string_view iface(interface);
  const std::string_view name(member);
  bool wake = false;
  {
    std::lock_guard lock(inbox->mutex);
    if (inbox->portal.empty() || inbox->portal != sender) return message;
    if (iface == kShortcutsInterface && (name == "Activated" || name == "Deactivated") &&
        std::string_view(path) == kPortalPath &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(osta{sv})"))) {
      const char* session = nullptr;
      const char* id = nullptr;
      g_variant_get(body, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
      if (!inbox->session.empty() && inbox->session == session) {
        if (auto key = hotkeys::hold_key_from_id(id)) {
          inbox->edges.emplace_back(*key, name == "Activated");
          wake = true;
        }
      }
    } else if (iface == kRequestInterface && name == "Response" &&
               std::string_view(path).starts_with(kRequestPathPrefix) &&
               g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})"))) {
      Response response;
      GVariant* results = nullptr;
      g_variant_get(body, "(u@a{sv})", &response.code, &results);
      if (const char* handle = nullptr;
          g_variant_lookup(results, "session_handle", "&s", &handle) ||
          g_variant_lookup(results, "session_handle", "&o", &handle)) {
        response.session_handle = handle;
      }
      g_variant_unref(results);
      inbox->responses[path] = std::move(response);
      wake = true;
    }
  }
  if (wake) inbox->slot->wake().notify();
  return message;
}

// The listener's connection: a private one, so our filter sees only our traffic.
class PortalConnection {
 public:
  explicit PortalConnection(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  ~PortalConnection() {
    if (!connection_) return;
    filter_.reset();
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
  PortalConnection(const PortalConnection&) = delete;
  PortalConnection& operator=(const PortalConnection&) = delete;

  // Connects, checks that the portal has global shortcuts, and learns the portal's bus name.
  void open() {
    util::GErrorOut error;
    util::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr,
                                                           error.out()));
    if (!address) throw PortalFailure(text_of(error));
    connection_ = util::Ref<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    if (!connection_) throw PortalFailure(text_of(error));
    g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
    const guint filter_id =
        g_dbus_connection_add_filter(connection_.get(), filter, inbox_.get(), nullptr);
    filter_ = util::Registration([connection = connection_, filter_id] {
      g_dbus_connection_remove_filter(connection.get(), filter_id);
    });

    // Asking for the interface's version starts the portal when it is not running yet.
    GVariant* version = call(kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", kShortcutsInterface, "version"), "(v)");
    g_variant_unref(version);
    GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner",
                           g_variant_new("(s)", kPortalName), "(s)");
    const char* unique = nullptr;
    g_variant_get(owner, "(&s)", &unique);
    const std::string portal = unique;
    g_variant_unref(owner);
    {
      std::lock_guard lock(inbox_->mutex);
      inbox_->portal = portal;
    }
    for (const char* interface : {kShortcutsInterface, kRequestInterface}) {
      const std::string rule =
          fmt::format("type='signal',sender='{}',interface='{}'", portal, interface);
      g_variant_unref(call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "AddMatch",
                           g_variant_new("(s)", rule.c_str()), "()"));
    }
  }

  // A portal method; gives the request object's path.
  std::string request(const char* method, GVariant* parameters) {
    GVariant* reply =
        call(kPortalName, kPortalPath, kShortcutsInterface, method, parameters, "(o)");
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string out = path;
    g_variant_unref(reply);
    return out;
  }

  bool closed() const { return !connection_ || g_dbus_connection_is_closed(connection_.get()); }

 private:
  GVariant* call(const char* destination, const char* path, const char* interface,
                 const char* method, GVariant* parameters, const char* reply_type) {
    util::GErrorOut error;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), destination, path, interface, method, parameters,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out());
    if (reply == nullptr) throw PortalFailure(text_of(error));
    return reply;
  }

  std::shared_ptr<Inbox> inbox_;
  util::Ref<GDBusConnection> connection_;
  util::Registration filter_;  // ours only while the connection is open
};

void open_connection(PortalConnection* connection) {
  connection->open();
}

std::string create_session(PortalConnection* connection, std::string session_token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token().c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(session_token.c_str()));
  return connection->request("CreateSession", g_variant_new("(a{sv})", &options));
}

// The portal's entries for the bindings that have a key, in binding order.
std::vector<PortalShortcut> portal_entries(const HoldBindings& bindings) {
  std::vector<PortalShortcut> out;
  for (const auto& [key, chord] : bindings) {
    if (auto entry = portal_shortcut(key, chord)) out.push_back(std::move(*entry));
  }
  return out;
}

std::string bind_shortcuts(PortalConnection* connection, std::string session,
                           std::vector<PortalShortcut> shortcuts) {
  GVariantBuilder entries;
  g_variant_builder_init(&entries, G_VARIANT_TYPE("a(sa{sv})"));
  for (const PortalShortcut& entry : shortcuts) {
    GVariantBuilder members;
    g_variant_builder_init(&members, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&members, "{sv}", "description",
                          g_variant_new_string(entry.description.c_str()));
    g_variant_builder_add(&members, "{sv}", "preferred_trigger",
                          g_variant_new_string(entry.preferred_trigger.c_str()));
    g_variant_builder_add(&entries, "(sa{sv})", entry.id.c_str(), &members);
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token().c_str()));
  return connection->request(
      "BindShortcuts",
      g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &entries, "", &options));
}

// Hands the portal's edges to the key machine, in the order they came.
void deliver_edges(Inbox& inbox) {
  std::deque<std::pair<HoldKey, bool>> edges;
  {
    std::lock_guard lock(inbox.mutex);
    edges.swap(inbox.edges);
  }
  for (const auto& [key, down] : edges) hotkeys::on_key_event(key, down);
}

// Waits for the answer to the request at `path`, delivering edges meanwhile. A refusal (the user
// dismissed the portal's dialog) fails like an error: nothing would be bound either way.
rt::Task<Response> await_response(Inbox& inbox, PortalConnection& connection, std::string path,
                                  const char* what) {
  for (;;) {
    deliver_edges(inbox);
    {
      std::lock_guard lock(inbox.mutex);
      auto it = inbox.responses.find(path);
      if (it != inbox.responses.end()) {
        Response response = std::move(it->second);
        inbox.responses.erase(it);
        if (response.code != 0) {
          throw PortalFailure(
              fmt::format("{} was refused (response {})", what, response.code));
        }
        co_return response;
      }
    }
    if (connection.closed()) throw PortalFailure("the session bus connection was closed");
    co_await inbox.slot->wake().wait_for(5s);
  }
}

rt::Task<void> listen(std::shared_ptr<BindingSlot> slot) {
  auto inbox = std::make_shared<Inbox>();
  inbox->slot = slot;
  auto connection = std::make_shared<PortalConnection>(inbox);
  co_await rt::blocking(open_connection, connection.get());

  std::string session_token = token();
  const std::string request_path =
      co_await rt::blocking(create_session, connection.get(), std::move(session_token));
  const Response created =
      co_await await_response(*inbox, *connection, request_path, "CreateSession");
  if (created.session_handle.empty()) throw PortalFailure("CreateSession gave no session");
  const std::string session = created.session_handle;
  {
    std::lock_guard lock(inbox->mutex);
    inbox->session = session;
  }

  // What the session was last bound with: bindings applied again unchanged (start-up applies them
  // more than once) are not bound again; a portal that asks the user would ask each time.
  std::optional<std::vector<PortalShortcut>> bound;
  for (;;) {
    std::vector<PortalShortcut> entries = portal_entries(slot->take());
    if (entries != bound) {
      bound = entries;
      const std::string bind_path =
          co_await rt::blocking(bind_shortcuts, connection.get(), session, std::move(entries));
      co_await await_response(*inbox, *connection, bind_path, "BindShortcuts");
    }
    while (!slot->changed()) {
      deliver_edges(*inbox);
      co_await slot->wake().wait();
    }
  }
}

std::string trigger_key(const std::string& key) {
  if (key == "Space") return "space";
  if (key.size() == 1) return std::string(1, static_cast<char>(g_ascii_tolower(key[0])));
  return key;
}

}  // namespace

std::optional<PortalShortcut> portal_shortcut(HoldKey key, const Chord& chord) {
  if (!chord.key) return std::nullopt;
  std::string trigger;
  const std::pair<std::uint8_t, const char*> names[] = {
      {hotkeys::kCtrl, "CTRL"}, {hotkeys::kAlt, "ALT"},
      {hotkeys::kShift, "SHIFT"}, {hotkeys::kSuper, "LOGO"}};
  for (const auto& [bit, name] : names) {
    if (chord.mods & bit) {
      trigger += name;
      trigger += '+';
    }
  }
  trigger += trigger_key(*chord.key);
  return PortalShortcut{hotkeys::hold_key_word(key), hold_key_label(key), std::move(trigger)};
}

void BindingSlot::replace(HoldBindings list) {
  {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
    ++version_;
  }
  wake_.notify();
}

HoldBindings BindingSlot::take() {
  std::lock_guard lock(mutex_);
  seen_ = version_;
  return list_;
}

bool BindingSlot::changed() const {
  std::lock_guard lock(mutex_);
  return seen_ != version_;
}

rt::Task<void> run_portal_shortcuts(std::shared_ptr<BindingSlot> slot) {
  try {
    co_await listen(std::move(slot));
  } catch (const PortalFailure& failure) {
    util::log("[hotkeys] the shortcuts portal is not available: {}", failure.what());
  }
}

void spawn_portal_listener(std::shared_ptr<BindingSlot> slot) {
  rt::spawn([slot]() -> rt::Task<void> { co_await run_portal_shortcuts(slot); });
}

}  // namespace tolvi::hotkeys_linux
