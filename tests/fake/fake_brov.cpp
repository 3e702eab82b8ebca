#include "fake/fake_brov.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#ifdef TOLVI_TEST_HOOKS
#include "net/service.h"
#endif

namespace tolvi::fake {

namespace {

std::string key_of(std::string_view method, std::string_view path) {
  return fmt::format("{} {}", method, path);
}

std::string base64url(std::string_view bytes) {
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(b64);
  g_free(b64);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Runs openssl with an argument vector in `dir`; throws with its error output on failure.
void openssl(const std::string& dir, std::vector<std::string> args) {
  std::vector<char*> argv;
  args.insert(args.begin(), "openssl");
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* err_out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gboolean ok =
      g_spawn_sync(dir.c_str(), argv.data(), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                   nullptr, nullptr, nullptr, &err_out, &status, &error);
  std::string message;
  if (!ok) {
    message = error->message;
    g_clear_error(&error);
  } else if (!g_spawn_check_wait_status(status, &error)) {
    message = fmt::format("{}: {}", error->message, err_out ? err_out : "");
    g_clear_error(&error);
  }
  g_free(err_out);
  if (!message.empty()) throw std::runtime_error("openssl " + args[1] + " failed: " + message);
}

void write_file(const std::string& path, std::string_view text) {
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
    std::string message = error->message;
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
}

const char* kAssistConfig =
    R"({"dictation":{"on":true,"reason":""},"dictationHistory":null,"hotkeys":{},)"
    R"("hotkeysLocked":false,"language":null,"workspaceId":null})";
const char* kAssistEtag = "\"fake-config-1\"";

}  // namespace

std::string make_access_token(std::int64_t exp_seconds, std::string_view email) {
  nlohmann::json payload = {{"sub", "user-1"}, {"email", std::string(email)}, {"exp", exp_seconds}};
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(payload.dump()) + "." +
         base64url("fake-signature");
}

namespace {

// Whether the request carries "Bearer " and a token.
bool bearer(const RecordedRequest& r) {
  const auto value = r.header("authorization");
  return value && value->size() > 7 && value->starts_with("Bearer ");
}

}  // namespace

Answer default_answer(const RecordedRequest& r) {
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  const std::string& m = r.method;
  const std::string& p = r.path;
  if (m == "GET" && p == "/api/v1/health") return Answer::json(200, R"({"status":"ok"})");
  if (m == "POST" && p == "/api/v1/oauth/token") {
    nlohmann::json body = {{"access_token", make_access_token(now_s + 3600)},
                           {"refresh_token", "fake-refresh-token"}};
    return Answer::json(200, body.dump());
  }
  if (m == "POST" && p == "/api/v1/auth/refresh") {
    nlohmann::json body = {{"token", make_access_token(now_s + 3600)},
                           {"refreshToken", "fake-refresh-token-2"}};
    return Answer::json(200, body.dump());
  }
  if (m == "GET" && p == "/api/v1/me/devices/assist-config") {
    if (r.header("if-none-match") == kAssistEtag) {
      Answer a;
      a.status = 304;
      a.content_type.clear();
      a.headers = {{"etag", kAssistEtag}};
      return a;
    }
    Answer a = Answer::json(200, kAssistConfig);
    a.headers = {{"etag", kAssistEtag}};
    return a;
  }
  if (m == "POST" && p == "/api/v1/me/devices/assist-events") return Answer::json(200, "{}");
  // The account's routes serve only a signed-in caller.
  const bool account_route = (m == "GET" && p == "/api/v1/dictation/me") ||
                             (m == "PUT" && p == "/api/v1/dictation/settings");
  if (account_route && !bearer(r)) return Answer::json(401, R"({"error":"unauthorized"})");
  if (m == "GET" && p == "/api/v1/dictation/me") {
    return Answer::json(
        200, R"({"plan":"free","planLabel":"Free","limited":true,"status":"active","canPay":true,)"
             R"("managed":false,"ending":false,"words":{"used":0,"limit":2000,"period":"week"},)"
             R"("settings":{"language":null,"polish":true,"removeFillers":true,"vocabulary":[]}})");
  }
  if (m == "PUT" && p == "/api/v1/dictation/settings") {
    auto sent = nlohmann::json::parse(r.body, nullptr, false);
    if (sent.is_discarded()) return Answer::json(400, R"({"error":"bad_json"})");
    return Answer::json(200, nlohmann::json{{"settings", sent}}.dump());
  }
  if (m == "POST" && (p == "/api/v1/dictation/checkout" || p == "/api/v1/dictation/portal")) {
    return Answer::json(200,
                        R"({"url":"https://brov.dev/fake/)" + p.substr(p.rfind('/') + 1) + "\"}");
  }
  if (m == "POST" && p == "/api/v1/oauth/web-handoff") {
    return Answer::json(200, R"({"url":"https://brov.dev/fake/handoff"})");
  }
  if (m == "POST" && p == kUploadPath) {
    if (auto check = check_upload(r); !check) {
      return Answer::json(400,
                          nlohmann::json{{"error", "bad_upload"}, {"detail", check.error()}}.dump());
    }
    return Answer::json(200, R"({"text":"hello from the fake service","model":"fake-model"})");
  }
  return Answer::json(404, R"({"error":"not_found"})");
}

// A delayed answer: the message stays paused until its timer fires. Meanwhile its connection is
// watched: a client that gives up closes it, and nothing else comes from a client that waits.
struct FakeBrov::Pending {
  FakeBrov* self;
  SoupServerMessage* msg;  // one reference held
  std::string key;         // method and path
  Answer answer;
  GSource* source = nullptr;
  GSource* watch = nullptr;
};

struct Callbacks {
  static gboolean on_wake(gint, GIOCondition, gpointer data) {
    static_cast<FakeBrov*>(data)->run_jobs();
    return G_SOURCE_CONTINUE;
  }
  static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                         gpointer data) {
    auto* self = static_cast<FakeBrov*>(data);
    RecordedRequest request = self->record(msg);
    Answer answer = self->choose(request);
    if (answer.drop) {
      // Closing the stolen stream ends the connection without a byte of answer.
      GIOStream* stream = soup_server_message_steal_connection(msg);
      if (stream) {
        g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
      }
      return;
    }
    if (answer.end_after) {
      end_early(msg, answer);
      return;
    }
    if (answer.delay.count() > 0) {
      auto pending = std::make_unique<FakeBrov::Pending>();
      pending->self = self;
      pending->msg = static_cast<SoupServerMessage*>(g_object_ref(msg));
      pending->key = key_of(request.method, request.path);
      pending->answer = std::move(answer);
      pending->source = g_timeout_source_new(static_cast<guint>(pending->answer.delay.count()));
      g_source_set_callback(pending->source, &Callbacks::on_delay_done, pending.get(), nullptr);
      g_source_attach(pending->source, self->context_);
      pending->watch = g_timeout_source_new(20);
      g_source_set_callback(pending->watch, &Callbacks::on_watch, pending.get(), nullptr);
      g_source_attach(pending->watch, self->context_);
      soup_server_message_pause(msg);
      self->delayed_.push_back(std::move(pending));
      return;
    }
    self->respond(msg, answer);
  }

  // Writes the answer by hand on the connection taken from the server, part of its body only,
  // and closes it as a finished exchange would.
  static void end_early(SoupServerMessage* msg, const Answer& answer) {
    GIOStream* stream = soup_server_message_steal_connection(msg);
    if (!stream) return;
    const char* reason = soup_status_get_phrase(answer.status);
    const std::size_t sent = std::min(*answer.end_after, answer.body.size());
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, reason ? reason : "");
    if (answer.chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else
      head += fmt::format("Content-Length: {}\r\n", answer.body.size());
    if (!answer.content_type.empty())
      head += fmt::format("Content-Type: {}\r\n", answer.content_type);
    for (const auto& [name, value] : answer.headers)
      head += fmt::format("{}: {}\r\n", name, value);
    head += "\r\n";
    if (!answer.chunked) {
      head.append(answer.body, 0, sent);
    } else {
      if (sent > 0) head += fmt::format("{:x}\r\n{}\r\n", sent, answer.body.substr(0, sent));
      if (sent == answer.body.size())
        head += answer.without_closing_line ? "0\r\n" : "0\r\n\r\n";
    }
    GOutputStream* out = g_io_stream_get_output_stream(stream);
    g_output_stream_write_all(out, head.data(), head.size(), nullptr, nullptr, nullptr);
    g_output_stream_flush(out, nullptr, nullptr);
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
  }

  // Whether the client closed the connection of a paused message (or it is gone already).
  static bool client_left(SoupServerMessage* msg) {
    GSocket* socket = soup_server_message_get_socket(msg);
    if (!socket || g_socket_is_closed(socket)) return true;
    return g_socket_condition_check(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP |
                                                                      G_IO_ERR)) != 0;
  }

  static gboolean on_watch(gpointer data) {
    auto* pending = static_cast<FakeBrov::Pending*>(data);
    if (!client_left(pending->msg)) return G_SOURCE_CONTINUE;
    FakeBrov* self = pending->self;
    {
      std::lock_guard lock(self->mutex_);
      ++self->abandoned_[pending->key];
    }
    self->arrived_.notify_all();
    g_source_unref(pending->watch);
    pending->watch = nullptr;
    return G_SOURCE_REMOVE;
  }

  static gboolean on_delay_done(gpointer data) {
    auto* pending = static_cast<FakeBrov::Pending*>(data);
    FakeBrov* self = pending->self;
    if (pending->watch) {
      g_source_destroy(pending->watch);
      g_source_unref(pending->watch);
    }
    self->respond(pending->msg, pending->answer);
    soup_server_message_unpause(pending->msg);
    g_object_unref(pending->msg);
    g_source_destroy(pending->source);
    g_source_unref(pending->source);
    auto& list = self->delayed_;
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](auto& p) { return p.get() == pending; }),
        list.end());
    return G_SOURCE_REMOVE;
  }

  static void on_websocket(SoupServer*, SoupServerMessage* msg, const char*,
                           SoupWebsocketConnection* connection, gpointer data) {
    auto* route = static_cast<std::pair<FakeBrov*, WebSocketHandler*>*>(data);
    RecordedRequest request = route->first->record(msg);
    (*route->second)(connection, request);
  }
};

FakeBrov::FakeBrov() = default;

FakeBrov::~FakeBrov() {
  stop();
}

RecordedRequest FakeBrov::record(SoupServerMessage* msg) {
  RecordedRequest r;
  r.method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  r.path = g_uri_get_path(uri);
  if (const char* q = g_uri_get_query(uri)) r.query = q;
  SoupMessageHeadersIter iter;
  const char* name = nullptr;
  const char* value = nullptr;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
  while (soup_message_headers_iter_next(&iter, &name, &value)) r.headers.add(name, value);
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  if (body) {
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    if (size > 0) r.body.assign(static_cast<const char*>(data), size);
    g_bytes_unref(bytes);
  }
  {
    std::lock_guard lock(mutex_);
    if (r.method == "POST" && r.path == kUploadPath) upload_checks_.push_back(check_upload(r));
    requests_.push_back(r);
  }
  arrived_.notify_all();
  return r;
}

Answer FakeBrov::choose(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    std::string key = key_of(request.method, request.path);
    if (auto it = once_.find(key); it != once_.end() && !it->second.empty()) {
      Answer a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    if (auto it = handlers_.find(key); it != handlers_.end()) handler = it->second;
  }
  try {
    if (handler) return handler(request);
    if (request.method == "GET" && request.path == "/login") return sign_in_page(request);
    if (request.method == "POST" && request.path == "/api/v1/oauth/token") {
      if (auto answer = redeem(request)) return *answer;
    }
    return default_answer(request);
  } catch (const std::exception& e) {
    return Answer::json(500, nlohmann::json{{"error", e.what()}}.dump());
  }
}

Answer FakeBrov::sign_in_page(const RecordedRequest& request) {
  GHashTable* params = g_uri_parse_params(request.query.c_str(), -1, "&", G_URI_PARAMS_NONE,
                                          nullptr);
  const auto param = [&](const char* name) -> std::string {
    const char* value =
        params ? static_cast<const char*>(g_hash_table_lookup(params, name)) : nullptr;
    return value ? value : "";
  };
  const std::string challenge = param("code_challenge");
  const std::string state = param("state");
  std::string fault;
  if (param("client_id") != "brov-dictation") fault = "client_id";
  else if (param("redirect_uri") != "brov-dictation://auth/callback") fault = "redirect_uri";
  else if (param("code_challenge_method") != "S256") fault = "code_challenge_method";
  else if (challenge.size() != 43) fault = "code_challenge";
  else if (state.empty()) fault = "state";
  else if (param("device_id").empty() || param("device_name").empty()) fault = "device";
  if (params) g_hash_table_unref(params);
  if (!fault.empty()) {
    Answer a = Answer::json(400, "<!doctype html><p>Bad sign-in request: " + fault + "</p>");
    a.content_type = "text/html";
    return a;
  }
  std::string code;
  {
    std::lock_guard lock(mutex_);
    code = fmt::format("fake-code-{}", grants_.size() + 1);
    grants_[code] = Grant{challenge, false};
  }
  gchar* escaped_state = g_uri_escape_string(state.c_str(), nullptr, false);
  const std::string href =
      "brov-dictation://auth/callback?code=" + code + "&amp;state=" + escaped_state;
  g_free(escaped_state);
  Answer a = Answer::json(200, "<!doctype html><title>Signed in</title><p>You are signed in. "
                               "<a id=\"open\" href=\"" + href + "\">Open Tolvi</a></p>");
  a.content_type = "text/html";
  return a;
}

std::optional<Answer> FakeBrov::redeem(const RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) return std::nullopt;
  const std::string code = body["code"];
  std::lock_guard lock(mutex_);
  auto grant = grants_.find(code);
  if (grant == grants_.end()) return std::nullopt;
  const auto refuse = [] { return Answer::json(400, R"({"error":"invalid_grant"})"); };
  if (grant->second.used || body.value("client_id", "") != "brov-dictation") return refuse();
  const std::string verifier = body.value("code_verifier", "");
  GChecksum* sha = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sha, reinterpret_cast<const guchar*>(verifier.data()),
                    static_cast<gssize>(verifier.size()));
  std::string digest(32, '\0');
  gsize length = digest.size();
  g_checksum_get_digest(sha, reinterpret_cast<guint8*>(digest.data()), &length);
  g_checksum_free(sha);
  if (base64url(digest) != grant->second.challenge) return refuse();
  grant->second.used = true;
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return Answer::json(200, nlohmann::json{{"access_token", make_access_token(now_s + 3600)},
                                          {"refresh_token", "fake-refresh-" + code}}
                               .dump());
}

void FakeBrov::respond(SoupServerMessage* msg, const Answer& answer) {
  soup_server_message_set_status(msg, answer.status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (answer.cut_after) {
    soup_message_headers_set_content_length(headers, static_cast<goffset>(answer.body.size()));
    if (!answer.content_type.empty())
      soup_message_headers_set_content_type(headers, answer.content_type.c_str(), nullptr);
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_append(body, SOUP_MEMORY_COPY, answer.body.data(),
                             std::min(*answer.cut_after, answer.body.size()));
    // Once the part is on its way, the connection goes without the rest.
    g_signal_connect(msg, "wrote-body-data",
                     G_CALLBACK(+[](SoupServerMessage* m, guint, gpointer) {
                       GSocket* socket = soup_server_message_get_socket(m);
                       if (socket) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
                     }),
                     nullptr);
    return;
  }
  if (answer.stall_body) {
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    if (!answer.content_type.empty())
      soup_message_headers_set_content_type(headers, answer.content_type.c_str(), nullptr);
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_append(body, SOUP_MEMORY_COPY, answer.body.data(), answer.body.size());
    return;
  }
  if (!answer.body.empty() || !answer.content_type.empty()) {
    soup_server_message_set_response(
        msg, answer.content_type.empty() ? nullptr : answer.content_type.c_str(), SOUP_MEMORY_COPY,
        answer.body.data(), answer.body.size());
  }
}

void FakeBrov::serve(std::string cert_file, std::string key_file) {
  std::promise<std::string> ready;  // empty text: serving
  std::future<std::string> started = ready.get_future();
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  start_jobs();
  thread_ = std::thread([this, &ready, cert_file, key_file] {
    g_main_context_push_thread_default(context_);
    GSource* wake = g_unix_fd_source_new(wake_[0], G_IO_IN);
    g_source_set_callback(wake, G_SOURCE_FUNC(&Callbacks::on_wake), this, nullptr);
    g_source_attach(wake, context_);
    GError* error = nullptr;
    GTlsCertificate* cert =
        g_tls_certificate_new_from_files(cert_file.c_str(), key_file.c_str(), &error);
    if (cert) {
      server_ = soup_server_new("tls-certificate", cert, nullptr);
      g_object_unref(cert);
      soup_server_add_handler(server_, nullptr, &Callbacks::on_request, this, nullptr);
      if (soup_server_listen_local(server_, 0,
                                   static_cast<SoupServerListenOptions>(
                                       SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS),
                                   &error)) {
        GSList* uris = soup_server_get_uris(server_);
        if (uris)
          port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      }
    }
    if (error || port_ == 0) {
      ready.set_value(error ? error->message : "no port");
      g_clear_error(&error);
      if (server_) g_clear_object(&server_);
      g_source_destroy(wake);
      g_source_unref(wake);
      g_main_context_pop_thread_default(context_);
      return;
    }
    ready.set_value({});
    g_main_loop_run(loop_);
    // Work posted while the loop ended still runs: its callers wait for it.
    run_jobs();
    for (auto& pending : delayed_) {
      g_source_destroy(pending->source);
      g_source_unref(pending->source);
      if (pending->watch) {
        g_source_destroy(pending->watch);
        g_source_unref(pending->watch);
      }
      g_object_unref(pending->msg);
    }
    delayed_.clear();
    soup_server_disconnect(server_);
    g_clear_object(&server_);
    // Let the closed connections finish on this context before it goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_source_destroy(wake);
    g_source_unref(wake);
    g_main_context_pop_thread_default(context_);
  });
  std::string problem = started.get();
  if (!problem.empty()) {
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
    end_jobs();
    throw std::runtime_error("the fake service could not listen: " + problem);
  }
}

void FakeBrov::start_jobs() {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error("the fake service has no pipe to wake its thread");
}

void FakeBrov::end_jobs() {
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void FakeBrov::post(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
  }
  const char one = 1;
  // A full pipe already wakes the thread.
  while (write(wake_[1], &one, 1) < 0 && errno == EINTR) {
  }
}

void FakeBrov::run_jobs() {
  char drained[64];
  while (read(wake_[0], drained, sizeof drained) > 0) {
  }
  for (;;) {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(jobs_mutex_);
      now.swap(jobs_);
    }
    if (now.empty()) return;
    for (auto& job : now) job();
  }
}

void FakeBrov::start(std::string_view certificate_names) {
  if (running_) return;
  GError* error = nullptr;
  gchar* dir = g_dir_make_tmp("tolvi-fake-brov-XXXXXX", &error);
  if (!dir) {
    std::string message = error->message;
    g_clear_error(&error);
    throw std::runtime_error("no folder for the fake service: " + message);
  }
  dir_ = dir;
  g_free(dir);
  try {
    std::mt19937_64 rng{std::random_device{}()};
    const std::string serial = fmt::format("0x{:016x}", rng() >> 1);
    openssl(dir_, {"req",
                   "-x509",
                   "-new",
                   "-newkey",
                   "ec",
                   "-pkeyopt",
                   "ec_paramgen_curve:prime256v1",
                   "-nodes",
                   "-keyout",
                   "ca.key",
                   "-out",
                   "ca.pem",
                   "-days",
                   "3",
                   "-subj",
                   "/CN=Tolvi Fake Brov Test CA",
                   "-addext",
                   "basicConstraints=critical,CA:TRUE",
                   "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"});
    openssl(dir_,
            {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
    write_file(dir_ + "/server.ext",
               std::string("basicConstraints=CA:FALSE\n"
                           "keyUsage=critical,digitalSignature,keyEncipherment\n"
                           "extendedKeyUsage=serverAuth\n") +
                   fmt::format("subjectAltName={}\n", certificate_names) +
               "subjectKeyIdentifier=hash\n"
               "authorityKeyIdentifier=keyid\n");
    openssl(dir_,
            {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-set_serial", serial, "-days", "2", "-extfile", "server.ext", "-out", "server.pem"});
    serve(dir_ + "/server.pem", dir_ + "/server.key");
  } catch (...) {
    for (const char* f :
         {"ca.key", "ca.pem", "server.key", "server.csr", "server.ext", "server.pem"}) {
      g_remove((dir_ + "/" + f).c_str());
    }
    g_rmdir(dir_.c_str());
    dir_.clear();
    throw;
  }
  running_ = true;
}

void FakeBrov::stop() {
  if (!running_) return;
  running_ = false;
  post([loop = loop_] { g_main_loop_quit(loop); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  loop_ = nullptr;
  context_ = nullptr;
  end_jobs();
  for (const char* f :
       {"ca.key", "ca.pem", "server.key", "server.csr", "server.ext", "server.pem"}) {
    g_remove((dir_ + "/" + f).c_str());
  }
  g_rmdir(dir_.c_str());
}

std::string FakeBrov::base_url() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

std::string FakeBrov::ca_file() const {
  return dir_ + "/ca.pem";
}

void FakeBrov::answer(std::string method, std::string path, Answer answer) {
  handle(std::move(method), std::move(path),
         [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void FakeBrov::handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[key_of(method, path)] = std::move(handler);
}

void FakeBrov::answer_once(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(mutex_);
  once_[key_of(method, path)].push_back(std::move(answer));
}

void FakeBrov::reset_answers() {
  std::lock_guard lock(mutex_);
  once_.clear();
  handlers_.clear();
}

void FakeBrov::answer_delayed_now() {
  run_on_server_thread([this] {
    while (!delayed_.empty()) Callbacks::on_delay_done(delayed_.front().get());
  });
}

void FakeBrov::run_on_server_thread(const std::function<void()>& fn) {
  if (!context_) throw std::runtime_error("the fake service is not running");
  if (std::this_thread::get_id() == thread_.get_id()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post([&fn, &done] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

void FakeBrov::add_websocket_route(std::string path, WebSocketHandler handler) {
  auto owned = std::make_unique<WebSocketHandler>(std::move(handler));
  auto* route = new std::pair<FakeBrov*, WebSocketHandler*>(this, owned.get());
  {
    std::lock_guard lock(mutex_);
    websocket_routes_.emplace_back(path, std::move(owned));
  }
  run_on_server_thread([&] {
    soup_server_add_websocket_handler(
        server_, path.c_str(), nullptr, nullptr, &Callbacks::on_websocket, route,
        [](gpointer data) { delete static_cast<std::pair<FakeBrov*, WebSocketHandler*>*>(data); });
  });
}

std::vector<RecordedRequest> FakeBrov::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeBrov::requests_to(std::string_view method,
                                                   std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::optional<RecordedRequest> FakeBrov::wait_for_request(std::string_view method,
                                                          std::string_view path,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t nth) const {
  std::unique_lock lock(mutex_);
  std::optional<RecordedRequest> found;
  auto look = [&] {
    std::size_t seen = 0;
    for (const auto& r : requests_) {
      if (r.method == method && r.path == path && ++seen == nth) {
        found = r;
        return true;
      }
    }
    return false;
  };
  arrived_.wait_for(lock, timeout, look);
  return found;
}

bool FakeBrov::wait_for_abandoned(std::string_view method, std::string_view path,
                                  std::chrono::milliseconds timeout, std::size_t count) const {
  std::unique_lock lock(mutex_);
  const std::string key = key_of(method, path);
  return arrived_.wait_for(lock, timeout, [&] {
    auto it = abandoned_.find(key);
    return it != abandoned_.end() && it->second >= count;
  });
}

std::size_t FakeBrov::abandoned(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = abandoned_.find(key_of(method, path));
  return it == abandoned_.end() ? 0 : it->second;
}

void FakeBrov::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  upload_checks_.clear();
}

std::vector<FormCheck> FakeBrov::upload_checks() const {
  std::lock_guard lock(mutex_);
  return upload_checks_;
}

void FakeBrov::point_client_here() const {
#ifdef TOLVI_TEST_HOOKS
  lib::testing::set_api_base(base_url());
  lib::testing::trust_ca_file(ca_file());
  lib::testing::set_update_feed(base_url() + std::string(kFeedPath));
#else
  throw std::runtime_error("pointing the client at the fake service needs a test build");
#endif
}

std::vector<std::string> FakeBrov::client_env() const {
  return {"TOLVI_TEST_API_BASE=" + base_url(), "TOLVI_TEST_CA_FILE=" + ca_file(),
          "TOLVI_TEST_UPDATE_FEED=" + base_url() + std::string(kFeedPath)};
}

}  // namespace tolvi::fake
