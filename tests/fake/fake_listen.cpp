#include "fake/fake_listen.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tolvi::fake {

std::size_t ListenConnection::audio_bytes() const {
  std::size_t n = 0;
  for (const auto& f : frames) {
    if (f.binary) n += f.data.size();
  }
  return n;
}

std::vector<std::string> ListenConnection::texts() const {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (!f.binary) out.push_back(f.data);
  }
  return out;
}

namespace {

struct Conn {
  FakeListen::State* state = nullptr;
  std::size_t index = 0;
  SoupWebsocketConnection* ws = nullptr;  // one reference held
  GMainContext* context = nullptr;
  ListenScript script;
  std::size_t bytes = 0;
  bool broke = false;
  bool end_seen = false;
  std::vector<GSource*> sources;
};

}  // namespace

struct FakeListen::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ListenConnection> records;
  std::deque<ListenScript> queued;
  std::deque<std::string> said;  // final words for the next audio that ends, in turn
  ListenScript standing;
  std::vector<std::unique_ptr<Conn>> conns;  // server thread only

  template <class F>
  void record(F&& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

namespace {

bool open(Conn* c) {
  return c->ws && soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN;
}

void send(Conn* c, const nlohmann::json& message) {
  if (open(c)) soup_websocket_connection_send_text(c->ws, message.dump().c_str());
}

// Runs `fn` on the server thread `delay` from now, unless the connection goes first.
void after(Conn* c, std::chrono::milliseconds delay, std::function<void()> fn) {
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
  auto* job = new std::function<void()>(std::move(fn));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, c->context);
  c->sources.push_back(source);
}

void send_ready(Conn* c) {
  send(c, {{"type", "brov.ready"}, {"model", c->script.model}, {"ms", 12}});
}

// The TCP socket under a stream: the server's WebSocket stream wraps the TLS connection, which
// wraps the socket's own stream; each wrapper names what it wraps by a readable property.
GSocket* socket_under(GIOStream* io) {
  for (int depth = 0; io && depth < 8; ++depth) {
    if (G_IS_SOCKET_CONNECTION(io)) return g_socket_connection_get_socket(G_SOCKET_CONNECTION(io));
    GIOStream* base = nullptr;
    for (const char* name : {"base-io-stream", "base-iostream"}) {
      GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(io), name);
      if (spec && (spec->flags & G_PARAM_READABLE)) {
        g_object_get(io, name, &base, nullptr);
        break;
      }
    }
    if (base) g_object_unref(base);  // the wrapper keeps it alive
    io = base;
  }
  return nullptr;
}

// Ends the connection under the WebSocket without a close frame, as a lost network does.
void drop_tcp(Conn* c) {
  if (GSocket* socket = socket_under(soup_websocket_connection_get_io_stream(c->ws))) {
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  }
}

void do_break(Conn* c) {
  const ListenScript& s = c->script;
  c->broke = true;
  if (!s.final_segments.empty() || s.committed_bytes) {
    nlohmann::json segments = nlohmann::json::array();
    std::string text;
    for (const auto& t : s.final_segments) {
      segments.push_back({{"text", t}, {"final", true}});
      text += (text.empty() ? "" : " ") + t;
    }
    nlohmann::json words = {{"type", "brov.words"}, {"final", true}, {"text", text},
                            {"segments", segments}};
    if (s.committed_bytes) words["committedBytes"] = *s.committed_bytes;
    send(c, words);
  }
  switch (s.brk) {
    case ListenScript::Break::None:
      break;
    case ListenScript::Break::Close:
      if (open(c)) soup_websocket_connection_close(c->ws, s.close_code, s.close_reason.c_str());
      break;
    case ListenScript::Break::Error: {
      nlohmann::json e = {{"type", "brov.error"}, {"message", s.error_message}};
      if (s.error_code) e["code"] = *s.error_code;
      send(c, e);
      break;
    }
    case ListenScript::Break::Drop:
      drop_tcp(c);
      break;
    case ListenScript::Break::EndStream:
      g_io_stream_close(soup_websocket_connection_get_io_stream(c->ws), nullptr, nullptr);
      break;
  }
}

void maybe_break(Conn* c) {
  if (c->broke || c->script.brk == ListenScript::Break::None) return;
  if (c->bytes >= c->script.break_after_bytes) do_break(c);
}

void answer_end(Conn* c) {
  const ListenScript& s = c->script;
  if (!s.answer_end) return;
  if (s.earlier_final) {
    // The final words of the audio before the last pause, late: they cover half of it.
    send(c, {{"type", "brov.words"},
             {"final", true},
             {"text", *s.earlier_final},
             {"segments", {{{"text", *s.earlier_final}, {"final", true}}}},
             {"committedBytes", c->bytes / 2}});
  }
  after(c, s.words_after_end, [c] {
    const ListenScript& s = c->script;
    for (const auto& p : s.partials) send(c, {{"type", "brov.words"}, {"final", false}, {"text", p}});
    send(c, {{"type", "brov.words"},
             {"final", true},
             {"text", s.final_text},
             {"segments", {{{"text", s.final_text}, {"final", true}}}},
             {"polish", s.polished_whole.has_value()},
             {"polishEarly", s.polish_early},
             {"committedBytes", c->bytes}});
    if (!s.polished_whole) {
      if (s.close_after_words && open(c)) soup_websocket_connection_close(c->ws, 1000, nullptr);
      return;
    }
    after(c, s.polish_after, [c] {
      const ListenScript& s = c->script;
      send(c, {{"type", "brov.polished"},
               {"whole", true},
               {"changed", true},
               {"kept", true},
               {"early", s.polish_early},
               {"ms", s.polish_after.count()},
               {"calls", 1},
               {"text", *s.polished_whole}});
      if (s.close_after_words && open(c)) soup_websocket_connection_close(c->ws, 1000, nullptr);
    });
  });
}

void on_message(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
  auto* c = static_cast<Conn*>(data);
  gsize size = 0;
  const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  ListenFrame frame{type == SOUP_WEBSOCKET_DATA_BINARY, std::string(p ? p : "", size)};
  if (frame.binary) c->bytes += size;
  bool end = !frame.binary && frame.data.find("\"brov.end\"") != std::string::npos;
  c->state->record([&] { c->state->records[c->index].frames.push_back(std::move(frame)); });
  maybe_break(c);
  if (end && !c->end_seen) {
    c->end_seen = true;
    c->state->record([&] {
      if (c->state->said.empty()) return;
      c->script.final_text = std::move(c->state->said.front());
      c->state->said.pop_front();
    });
    answer_end(c);
  }
}

void on_closed(SoupWebsocketConnection* ws, gpointer data) {
  auto* c = static_cast<Conn*>(data);
  gushort code = soup_websocket_connection_get_close_code(ws);
  c->state->record([&] {
    c->state->records[c->index].closed = true;
    c->state->records[c->index].client_close_code = code;
  });
}

void release(Conn* c) {
  for (GSource* s : c->sources) {
    g_source_destroy(s);
    g_source_unref(s);
  }
  c->sources.clear();
  if (c->ws) {
    g_signal_handlers_disconnect_by_data(c->ws, c);
    if (open(c)) soup_websocket_connection_close(c->ws, 1001, nullptr);
    g_clear_object(&c->ws);
  }
}

}  // namespace

FakeListen::FakeListen(FakeBrov& brov) : brov_(brov), state_(std::make_shared<State>()) {
  brov_.add_websocket_route(
      "/api/v1/speech/listen",
      [state = state_](SoupWebsocketConnection* ws, const RecordedRequest& request) {
        auto conn = std::make_unique<Conn>();
        Conn* c = conn.get();
        c->state = state.get();
        c->ws = static_cast<SoupWebsocketConnection*>(g_object_ref(ws));
        c->context = g_main_context_get_thread_default();
        g_object_set(ws, "max-incoming-payload-size", static_cast<guint64>(16u << 20), nullptr);
        state->record([&] {
          c->index = state->records.size();
          state->records.push_back({request, {}, false, 0});
          if (!state->queued.empty()) {
            c->script = std::move(state->queued.front());
            state->queued.pop_front();
          } else {
            c->script = state->standing;
          }
        });
        state->conns.push_back(std::move(conn));
        g_signal_connect(ws, "message", G_CALLBACK(&on_message), c);
        g_signal_connect(ws, "closed", G_CALLBACK(&on_closed), c);
        if (c->script.ready == ListenScript::Ready::AtOnce) send_ready(c);
        if (c->script.ready == ListenScript::Ready::Late) {
          after(c, c->script.ready_after, [c] { send_ready(c); });
        }
        maybe_break(c);
      });
}

FakeListen::~FakeListen() {
  try {
    brov_.run_on_server_thread([state = state_] {
      for (auto& c : state->conns) release(c.get());
    });
  } catch (const std::exception&) {
    // The service has stopped already, and its connections with it.
  }
}

void FakeListen::script(ListenScript s) {
  std::lock_guard lock(state_->mutex);
  state_->standing = std::move(s);
}

void FakeListen::script_next(ListenScript s) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(s));
}

void FakeListen::say_next(std::string words) {
  std::lock_guard lock(state_->mutex);
  state_->said.push_back(std::move(words));
}

std::vector<ListenConnection> FakeListen::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

bool FakeListen::wait_until(const std::function<bool(const std::vector<ListenConnection>&)>& pred,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return pred(state_->records); });
}

void FakeListen::send_text(std::size_t index, std::string text) {
  brov_.run_on_server_thread([&] {
    for (auto& c : state_->conns) {
      if (c->index == index && open(c.get()))
        soup_websocket_connection_send_text(c->ws, text.c_str());
    }
  });
}

void FakeListen::close(std::size_t index, std::uint16_t code, std::string reason) {
  brov_.run_on_server_thread([&] {
    for (auto& c : state_->conns) {
      if (c->index == index && open(c.get()))
        soup_websocket_connection_close(c->ws, code, reason.c_str());
    }
  });
}

}  // namespace tolvi::fake
