#pragma once
// The HTTPS client: one libsoup session shared by every thread, blocking sends with a total
// time-out per request. Callers on the async runtime run sends on its blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/gobj.h"

typedef struct _SoupSession SoupSession;

namespace tolvi::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Header fields in the order they came, looked up by name without regard to case.
class Headers {
 public:
  Headers() = default;
  explicit Headers(HeaderList fields) : fields_(std::move(fields)) {}

  void add(std::string name, std::string value);
  // The first value of `name`, if any.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const HeaderList& fields() const { return fields_; }

 private:
  HeaderList fields_;
};

// Lets one thread give up on a send that another thread is blocked in: the send ends at once
// with an error and its connection is closed. A switch turned before the send starts stops it
// before it connects. One switch serves one send at a time.
class CancelSwitch {
 public:
  CancelSwitch() = default;
  CancelSwitch(const CancelSwitch&) = delete;
  CancelSwitch& operator=(const CancelSwitch&) = delete;

  void cancel();
  bool cancelled() const;

  // The send's side: `cancellable` (a GCancellable) is fired by cancel() until it is let go.
  void attach(void* cancellable);
  void detach();

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  void* cancellable_ = nullptr;
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  std::string content_type;  // of the body; empty: none
  // Total time from the start of connecting until the answer's body has been read, in program
  // time (rt/clock.h). Zero: no limit.
  std::chrono::milliseconds timeout{0};
  // A request that may safely be sent twice. GET, HEAD, PUT and DELETE already are; marking a
  // POST lets it go over a kept connection instead of a new one.
  bool idempotent = false;
  // Turned by a caller that gives up on the answer; none: the send cannot be cancelled.
  std::shared_ptr<CancelSwitch> cancel;
};

struct Response {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

// True when `name` is an HTTP token (letters, digits and !#$%&'*+-.^_`|~).
bool valid_header_name(std::string_view name);
// True when `value` holds no CR, LF or NUL and no other control character except tab.
bool valid_header_value(std::string_view value);

struct ClientOptions;

// A shared handle on one client: its TLS trust and user agent. Copies share the client and may
// be used from any thread. Each thread gets its own session (and connection pool) from it,
// since GLib's address objects, which a session keeps one of per host, are not safe to resolve
// from two threads at once.
class Client {
 public:
  Client() = default;

  explicit operator bool() const { return static_cast<bool>(shared_); }
  // The calling thread's session, for the WebSocket client; null for an empty handle.
  SoupSession* session() const;

  // Sends `request` and waits for the whole answer. Any answer, whatever its status, is a
  // Response; the error is one short sentence (no connection, TLS refused, timed out, bad
  // request fields, a body that ended before its announced length or, sent in chunks, before
  // its last chunk).
  std::expected<Response, std::string> send(const Request& request) const;

  // Receives the body piece by piece as it arrives.
  using BodySink = std::function<bool(std::string_view piece)>;
  // Sends `request` and hands the body of a 2xx answer to `sink` instead of keeping it (the
  // Response's body stays empty). Fails when that body is longer than `max_body` bytes
  // (announced or received), when `sink` answers false, or when the connection ends before the
  // announced length or the last chunk. Any other answer comes back with the first 64 KiB of its
  // body kept (and fails the same way when its body ends short).
  // Redirects are not followed: a 3xx answer comes back with its Location field, for the caller
  // to judge. The request's time-out covers the whole body.
  std::expected<Response, std::string> receive(const Request& request, const BodySink& sink,
                                               std::uint64_t max_body) const;

 private:
  friend std::expected<Client, std::string> make_client(const ClientOptions& options);
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

struct ClientOptions {
  // Sent as the default user-agent header; none when empty.
  std::string user_agent;
  // PEM certificates that server certificates are verified against (and nothing else).
  std::string trusted_roots_pem;
};

// Builds a new session. Fails when the user agent is not a valid header value or the trusted
// roots cannot be loaded.
std::expected<Client, std::string> make_client(const ClientOptions& options);

// The public root certificates built into the program (PEM).
std::string_view builtin_roots_pem();

// A multipart/form-data body: text fields in order, then one file part.
struct FilePart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string bytes;
};
struct FormBody {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};
// Fails when the boundary is not 1 to 70 characters of [A-Za-z0-9'()+_,./:=?-] or a name,
// file name or content type holds a quote, a backslash or a control character.
std::expected<FormBody, std::string> multipart_form(const HeaderList& fields, const FilePart& file,
                                                    std::string_view boundary);

}  // namespace tolvi::net
