#pragma once
// The fake Brov service: HTTPS on 127.0.0.1 (an ephemeral port) with a CA made when it starts,
// served by libsoup on a thread and main context of its own. Every endpoint has a default
// answer; tests script other answers per method and path and read back every request.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _SoupWebsocketConnection SoupWebsocketConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace tolvi::fake {

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, without the query
  std::string query;  // without the "?"; empty when none
  net::Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
};

struct Answer {
  unsigned status = 200;
  net::HeaderList headers;
  std::string body;
  std::string content_type = "application/json";
  // Real time to wait before answering (set it past the client's time-out to test one).
  std::chrono::milliseconds delay{0};
  // Close the connection without answering.
  bool drop = false;
  // Send the status, headers and body, then keep the answer open without ever ending it.
  bool stall_body = false;
  // Announce the whole body's length but send only its first `cut_after` bytes, then close the
  // connection (a download cut short).
  std::optional<std::size_t> cut_after;
  // Announce the whole body's length but send only its first `end_after` bytes, then end the
  // connection in good order (a TLS close): the client reads a clean end of the stream, as from
  // a server that gave up on the answer. The answer's header fields (say "Connection: close")
  // are sent as given.
  std::optional<std::size_t> end_after;
  // With `end_after`: the body goes in chunks (Transfer-Encoding: chunked) instead of under an
  // announced length, its first `end_after` bytes as one chunk. When that is the whole body the
  // last chunk follows; otherwise the connection ends there, between two chunks.
  bool chunked = false;
  // With `chunked` and the whole body: the connection ends right after the last chunk, before
  // the empty line that closes the body.
  bool without_closing_line = false;

  static Answer json(unsigned status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static Answer dropped() {
    Answer a;
    a.drop = true;
    return a;
  }
  static Answer delayed(std::chrono::milliseconds delay, Answer then) {
    then.delay = delay;
    return then;
  }
  static Answer delayed(std::chrono::milliseconds delay);
};

inline Answer Answer::delayed(std::chrono::milliseconds delay) {
  return delayed(delay, Answer{});
}

using Handler = std::function<Answer(const RecordedRequest&)>;
// Called on the server thread once a WebSocket handshake completed; take a reference
// (g_object_ref) on the connection to keep it past the call.
using WebSocketHandler = std::function<void(SoupWebsocketConnection*, const RecordedRequest&)>;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string value;
  bool operator==(const FormPart&) const = default;
};
using FormCheck = std::expected<std::vector<FormPart>, std::string>;

// Reads a multipart/form-data body strictly: the boundary of `content_type`, CRLF line ends,
// quoted names, nothing before the first delimiter and nothing after the closing one. The error
// names the first fault.
FormCheck parse_form(std::string_view content_type, std::string_view body);

inline constexpr std::string_view kUploadPath = "/api/v1/speech/transcribe";
// The update feed on the download host (the fake serves it too): 404 until a test answers it.
inline constexpr std::string_view kFeedPath = "/dictation/latest.json";

// The upload route's check of one request: a bearer token, an Idempotency-Key of 32 lower-case
// hex digits, and the parts durationMs (digits), feature, workspaceId and language (optional,
// never empty), then audio (dictation.wav, audio/wav, a RIFF file), in that order.
FormCheck check_upload(const RecordedRequest& request);

// The default answer of each endpoint the program calls (404 for anything else); an upload that
// fails check_upload gets 400 {"error":"bad_upload","detail":...}.
Answer default_answer(const RecordedRequest& request);

// An unsigned JWT-shaped access token whose payload holds `exp` (seconds since the epoch).
std::string make_access_token(std::int64_t exp_seconds,
                              std::string_view email = "user@example.com");

class FakeBrov {
 public:
  FakeBrov();
  ~FakeBrov();
  FakeBrov(const FakeBrov&) = delete;
  FakeBrov& operator=(const FakeBrov&) = delete;

  // Makes the CA and server certificate and starts serving; throws std::runtime_error on failure.
  // The certificate gives the names in `certificate_names` (openssl's subjectAltName form).
  void start(std::string_view certificate_names = "IP:127.0.0.1,DNS:localhost");
  // Stops serving and removes the certificate folder; safe to call twice.
  void stop();

  // "https://127.0.0.1:<port>", no trailing "/".
  std::string base_url() const;
  std::uint16_t port() const { return port_; }
  // The PEM file of the CA that signed the server certificate.
  std::string ca_file() const;

  // Answers every later request to `method` `path` with `answer` (or `handler`).
  void answer(std::string method, std::string path, Answer answer);
  void handle(std::string method, std::string path, Handler handler);
  // Answers only the next request to `method` `path` this way; queued answers go first.
  void answer_once(std::string method, std::string path, Answer answer);
  // Back to the default answers.
  void reset_answers();
  // Sends every answer still held back by its delay at once, as if the delay had passed: a test
  // holds an answer with a long delay and lets it go when its case is ready for it.
  void answer_delayed_now();

  // A WebSocket endpoint at `path` (handshake on the server thread).
  void add_websocket_route(std::string path, WebSocketHandler handler);
  // Runs `fn` on the server thread and waits for it.
  void run_on_server_thread(const std::function<void()>& fn);

  // Every request received so far, in order of arrival (WebSocket handshakes included).
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  // Waits (real time) until the `nth` request (1-based) to `method` `path` has arrived.
  std::optional<RecordedRequest> wait_for_request(std::string_view method, std::string_view path,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t nth = 1) const;
  // Delayed answers (Answer::delay) whose client closed the connection before the answer went
  // out: a client that gave up on them. Waits (real time) until `count` are seen.
  std::size_t abandoned(std::string_view method, std::string_view path) const;
  bool wait_for_abandoned(std::string_view method, std::string_view path,
                          std::chrono::milliseconds timeout, std::size_t count = 1) const;
  void clear_requests();
  // check_upload of every upload received so far (scripted answers included), in order.
  std::vector<FormCheck> upload_checks() const;

  // Points this process's HTTPS client at the fake (API base, update feed and trusted CA); call
  // before the first request of the process.
  void point_client_here() const;
  // The same for a program started by the test: "NAME=value" entries for its environment.
  std::vector<std::string> client_env() const;

 private:
  struct Pending;
  friend struct Callbacks;
  RecordedRequest record(SoupServerMessage* msg);
  void respond(SoupServerMessage* msg, const Answer& answer);
  Answer choose(const RecordedRequest& request);
  void serve(std::string cert_file, std::string key_file);

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  std::vector<FormCheck> upload_checks_;
  std::map<std::string, std::deque<Answer>> once_;
  std::map<std::string, std::size_t> abandoned_;  // by method and path
  std::map<std::string, Handler> handlers_;
  std::vector<std::pair<std::string, std::unique_ptr<WebSocketHandler>>> websocket_routes_;
  struct Grant {
    std::string challenge;
    bool used = false;
  };
  std::map<std::string, Grant> grants_;  // by code
  // The web origin's sign-in page (GET /login) signs the test user in at once: it checks the
  // program's parameters and answers a page whose one link is the program's callback with a new
  // code. The token route then takes that code once, with the verifier whose S256 digest is the
  // challenge the page was given (other codes get the route's default answer).
  Answer sign_in_page(const RecordedRequest& request);
  std::optional<Answer> redeem(const RecordedRequest& request);

  // Work for the server thread: queued under its own lock and announced on a pipe that the server
  // thread watches, so that no other thread touches its main context (whose own locks a race
  // checker cannot see).
  void start_jobs();
  void end_jobs();
  void post(std::function<void()> job);
  void run_jobs();
  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;  // under jobs_mutex_
  int wake_[2] = {-1, -1};

  std::string dir_;
  std::uint16_t port_ = 0;
  bool running_ = false;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  SoupServer* server_ = nullptr;                   // server thread only
  std::vector<std::unique_ptr<Pending>> delayed_;  // server thread only
};

// Starts a fake service and points this process's client at it.
class ScopedFakeBrov : public FakeBrov {
 public:
  ScopedFakeBrov() {
    start();
    point_client_here();
  }
};

}  // namespace tolvi::fake
