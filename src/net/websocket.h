#pragma once
// The WebSocket client on libsoup. Every connection lives on one network thread with a main
// context of its own; callers on any thread reach it through posted jobs and read what arrived
// from a queue, so no caller ever waits on the network.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"

namespace tolvi::net {

// One thing that happened on an open connection, in order of arrival.
struct WsEvent {
  enum class Kind {
    Text,    // a text message: `data`
    Binary,  // a binary message: `data`
    Closed,  // the peer's close frame: `code` (1005 when it had none) and `reason`
    Ended,   // the stream ended without a close frame
    Failed,  // a read or protocol error: `data` holds its text
  };
  Kind kind = Kind::Text;
  std::string data;
  std::uint16_t code = 0;
  std::string reason;
};

class WebSocket {
 public:
  enum class State { Connecting, Open, Refused, Gone };

  // Starts the handshake of `url` ("wss://" or "ws://") with `headers` added, on `session`
  // (which must trust the server's roots). `wake` runs on the network thread after every change
  // of state and every new event; keep it short and non-blocking.
  static std::shared_ptr<WebSocket> open(const Client& client, std::string url,
                                         HeaderList headers, std::function<void()> wake);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  State state() const;
  // Whether the handshake ever succeeded (a socket may open and close between two looks).
  bool opened() const;
  // Why the handshake failed (state Refused).
  std::string connect_error() const;
  // The oldest event not yet taken.
  std::optional<WsEvent> next_event();
  bool has_event() const;

  // Queue a message. Fails at once when the connection is not open; a failure found later on
  // the network shows up as an event.
  std::expected<void, std::string> send_text(std::string text);
  std::expected<void, std::string> send_binary(std::vector<std::uint8_t> bytes);
  // Sends a close frame, with `code` or with no payload at all.
  void close(std::optional<std::uint16_t> code = std::nullopt);
  // Gives up a handshake still in progress (or closes an open connection without a code).
  void cancel();

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Incoming messages up to this size are accepted (libsoup's default is 128 KiB).
inline constexpr std::size_t kMaxIncomingPayload = 16u << 20;

}  // namespace tolvi::net
