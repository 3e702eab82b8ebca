#include "net/websocket.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <mutex>
#include <thread>
#include <utility>

namespace tolvi::net {

namespace {

// The network thread: runs its own main context for ever. Jobs posted from any thread run
// there in the order they were posted.
class NetworkThread {
 public:
  static NetworkThread& instance() {
    static NetworkThread* thread = new NetworkThread();  // never destroyed: it outlives main
    return *thread;
  }

  void post(std::function<void()> job) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = jobs_.empty();
      jobs_.push_back(std::move(job));
    }
    // Signalled with no lock held, so the thread it wakes finds nothing taken and runs the jobs
    // in one wake. (Attaching a source to its context from here would wake it while this thread
    // still held the context's lock, putting it to sleep again until this one let go.)
    if (!first) return;
    if (g_main_context_is_owner(context_)) {
      drain();  // posted on the network thread itself
      return;
    }
    const std::uint64_t one = 1;
    (void)!write(wakeup_, &one, sizeof one);
  }

 private:
  NetworkThread()
      : context_(g_main_context_new()), wakeup_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeup_ < 0) g_error("tolvi-net: no eventfd: %s", g_strerror(errno));
    GSource* source = g_unix_fd_source_new(wakeup_, G_IO_IN);
    GUnixFDSourceFunc woken = [](gint fd, GIOCondition, gpointer data) -> gboolean {
      std::uint64_t count = 0;
      (void)!read(fd, &count, sizeof count);  // before draining: a post after it signals again
      static_cast<NetworkThread*>(data)->drain();
      return G_SOURCE_CONTINUE;
    };
    g_source_set_callback(source, G_SOURCE_FUNC(woken), this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
    std::thread([this] {
      pthread_setname_np(pthread_self(), "tolvi-net");
      g_main_context_push_thread_default(context_);
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }

  void drain() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  GMainContext* context_;
  int wakeup_;  // an eventfd
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

struct WebSocket::Impl {
  std::function<void()> wake;

  mutable std::mutex mutex;
  State state = State::Connecting;
  std::string connect_error;
  bool was_open = false;  // the handshake succeeded, whatever came after
  std::deque<WsEvent> inbox;

  // Network thread only.
  Client client;
  GCancellable* cancellable = nullptr;
  SoupWebsocketConnection* conn = nullptr;
  std::string error_text;
  // Keeps this alive while libsoup may still call back into it.
  std::shared_ptr<Impl> self;

  void push(WsEvent event) {
    {
      std::lock_guard lock(mutex);
      inbox.push_back(std::move(event));
    }
    wake();
  }

  void set_state(State s, std::string error = {}) {
    {
      std::lock_guard lock(mutex);
      state = s;
      if (s == State::Open) was_open = true;
      if (!error.empty()) connect_error = std::move(error);
    }
    wake();
  }

  static void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
    auto* holder = static_cast<std::shared_ptr<Impl>*>(data);
    std::shared_ptr<Impl> impl = std::move(*holder);
    delete holder;
    GError* error = nullptr;
    SoupWebsocketConnection* conn =
        soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    g_clear_object(&impl->cancellable);
    if (!conn) {
      std::string text = error && error->message ? error->message : "unknown error";
      g_clear_error(&error);
      impl->set_state(State::Refused, std::move(text));
      return;
    }
    bool abandoned = false;
    {
      std::lock_guard lock(impl->mutex);
      abandoned = impl->state != State::Connecting;
    }
    if (abandoned) {
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_NO_STATUS, nullptr);
      g_object_unref(conn);
      return;
    }
    impl->conn = conn;
    impl->self = impl;
    g_object_set(conn, "max-incoming-payload-size", static_cast<guint64>(kMaxIncomingPayload),
                 nullptr);
    g_signal_connect(conn, "message", G_CALLBACK(&Impl::on_message), impl.get());
    g_signal_connect(conn, "error", G_CALLBACK(&Impl::on_error), impl.get());
    g_signal_connect(conn, "closed", G_CALLBACK(&Impl::on_closed), impl.get());
    impl->set_state(State::Open);
  }

  static void on_message(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    gsize size = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    WsEvent event;
    event.kind = type == SOUP_WEBSOCKET_DATA_TEXT ? WsEvent::Kind::Text : WsEvent::Kind::Binary;
    if (size > 0) event.data.assign(p, size);
    impl->push(std::move(event));
  }

  static void on_error(SoupWebsocketConnection*, GError* error, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->error_text.empty()) {
      impl->error_text = error && error->message ? error->message : "connection error";
    }
  }

  static void on_closed(SoupWebsocketConnection* conn, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WsEvent event;
    gushort code = soup_websocket_connection_get_close_code(conn);
    if (!impl->error_text.empty()) {
      event.kind = WsEvent::Kind::Failed;
      event.data = impl->error_text;
    } else if (code != 0) {
      event.kind = WsEvent::Kind::Closed;
      event.code = code;
      if (const char* reason = soup_websocket_connection_get_close_data(conn)) event.reason = reason;
    } else {
      event.kind = WsEvent::Kind::Ended;
    }
    {
      // One step: whoever finds the socket gone finds why in the inbox.
      std::lock_guard lock(impl->mutex);
      impl->state = State::Gone;
      impl->inbox.push_back(std::move(event));
    }
    impl->wake();
    impl->release();
  }

  // Network thread: lets go of the connection (and of the self reference, last).
  void release() {
    if (conn) {
      g_signal_handlers_disconnect_by_data(conn, this);
      g_clear_object(&conn);
    }
    std::shared_ptr<Impl> keep = std::move(self);
  }
};

std::shared_ptr<WebSocket> WebSocket::open(const Client& client, std::string url,
                                           HeaderList headers, std::function<void()> wake) {
  auto impl = std::make_shared<Impl>();
  impl->wake = std::move(wake);
  impl->client = client;
  NetworkThread::instance().post([impl, url = std::move(url), headers = std::move(headers)] {
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    if (!msg) {
      impl->set_state(State::Refused, "the address is not valid");
      return;
    }
    SoupMessageHeaders* out = soup_message_get_request_headers(msg);
    for (const auto& [name, value] : headers) {
      soup_message_headers_append(out, name.c_str(), value.c_str());
    }
    impl->cancellable = g_cancellable_new();
    soup_session_websocket_connect_async(impl->client.session(), msg, nullptr, nullptr,
                                         G_PRIORITY_DEFAULT, impl->cancellable,
                                         &Impl::on_connected, new std::shared_ptr<Impl>(impl));
    g_object_unref(msg);
  });
  return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

WebSocket::~WebSocket() {
  cancel();
}

WebSocket::State WebSocket::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

bool WebSocket::opened() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->was_open;
}

std::string WebSocket::connect_error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connect_error;
}

std::optional<WsEvent> WebSocket::next_event() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->inbox.empty()) return std::nullopt;
  WsEvent event = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return event;
}

bool WebSocket::has_event() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->inbox.empty();
}

namespace {
std::expected<void, std::string> not_open(WebSocket::State state) {
  if (state == WebSocket::State::Connecting) return std::unexpected("the socket is not open yet");
  return std::unexpected("the socket is closed");
}
}  // namespace

std::expected<void, std::string> WebSocket::send_text(std::string text) {
  if (State s = state(); s != State::Open) return not_open(s);
  NetworkThread::instance().post([impl = impl_, text = std::move(text)] {
    if (impl->conn &&
        soup_websocket_connection_get_state(impl->conn) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_send_text(impl->conn, text.c_str());
    }
  });
  return {};
}

std::expected<void, std::string> WebSocket::send_binary(std::vector<std::uint8_t> bytes) {
  if (State s = state(); s != State::Open) return not_open(s);
  NetworkThread::instance().post([impl = impl_, bytes = std::move(bytes)] {
    if (impl->conn &&
        soup_websocket_connection_get_state(impl->conn) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_send_binary(impl->conn, bytes.data(), bytes.size());
    }
  });
  return {};
}

void WebSocket::close(std::optional<std::uint16_t> code) {
  NetworkThread::instance().post([impl = impl_, code] {
    if (impl->conn &&
        soup_websocket_connection_get_state(impl->conn) == SOUP_WEBSOCKET_STATE_OPEN) {
      // libsoup sends a close frame without a payload for "no status".
      soup_websocket_connection_close(impl->conn, code.value_or(SOUP_WEBSOCKET_CLOSE_NO_STATUS),
                                      nullptr);
    }
  });
}

void WebSocket::cancel() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state == State::Connecting) impl_->state = State::Gone;
  }
  NetworkThread::instance().post([impl = impl_] {
    if (impl->cancellable) g_cancellable_cancel(impl->cancellable);
    if (impl->conn &&
        soup_websocket_connection_get_state(impl->conn) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(impl->conn, SOUP_WEBSOCKET_CLOSE_NO_STATUS, nullptr);
    }
  });
}

}  // namespace tolvi::net
