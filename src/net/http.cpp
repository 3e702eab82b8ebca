#include "net/http.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "rt/clock.h"

namespace tolvi::net {

namespace detail {
extern const unsigned char kBuiltinRoots[];
extern const std::size_t kBuiltinRootsSize;
}  // namespace detail

namespace {

// libsoup's default of 2 connections per host queues a third request behind two slow ones (a
// 90 s clip upload, a plan call) with its time-out running in the queue. A thread that sends
// synchronously holds one at a time, but the network thread's sockets are many, so allow well
// past what they use; the total leaves room for a second host.
constexpr int kMaxConnsPerHost = 16;
constexpr int kMaxConns = 32;
// What receive() keeps of an answer that is not the one asked for (an error page, a redirect).
constexpr std::uint64_t kMaxOtherBody = 64 * 1024;
constexpr const char* kEndedShort = "The connection ended before the whole answer came.";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

// Fires the cancellable of each request whose total time has run out. One thread serves every
// request; it lives as long as the process.
class DeadlineWatch {
 public:
  struct Armed {
    GCancellable* cancellable;
    std::atomic<bool> fired{false};
  };

  static DeadlineWatch& instance() {
    static DeadlineWatch* watch = [] {
      auto* w = new DeadlineWatch();  // never destroyed: its thread outlives main
#ifdef TOLVI_TEST_HOOKS
      rt::testing::on_mono_advance([w] {
        std::lock_guard lock(w->mutex_);
        w->cv_.notify_all();
      });
#endif
      return w;
    }();
    return *watch;
  }

  std::uint64_t arm(rt::MonoClock::time_point deadline, std::shared_ptr<Armed> armed) {
    std::lock_guard lock(mutex_);
    if (!thread_started_) {
      std::thread([this] { run(); }).detach();
      thread_started_ = true;
    }
    std::uint64_t id = ++next_id_;
    entries_.emplace(std::make_pair(deadline, id), std::move(armed));
    cv_.notify_one();
    return id;
  }

  void disarm(rt::MonoClock::time_point deadline, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(std::make_pair(deadline, id));
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // Deadlines are program time: a test that moves the clock wakes this wait. A copy: the
      // wait reads its deadline again on waking, and by then disarm() may have erased the entry.
      const auto due = first->first.first;
      const auto now = rt::mono_now();
      if (now < due) {
#ifdef TOLVI_TEST_HOOKS
        if (rt::testing::mono_frozen()) {
          cv_.wait(lock);
          continue;
        }
#endif
        cv_.wait_for(lock, due - now);
        continue;
      }
      std::shared_ptr<Armed> armed = std::move(first->second);
      entries_.erase(first);
      armed->fired.store(true);
      g_cancellable_cancel(armed->cancellable);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool thread_started_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::pair<rt::MonoClock::time_point, std::uint64_t>, std::shared_ptr<Armed>>
      entries_;
};

std::string sentence(std::string_view lead, const GError* error) {
  std::string detail = error && error->message ? error->message : "unknown error";
  while (!detail.empty() && (detail.back() == '.' || detail.back() == ' ')) detail.pop_back();
  return fmt::format("{}: {}.", lead, detail);
}

// A database that hands every question to one file database. glib-networking's GnuTLS backend
// gives each connection credentials built from the connection's database: from a database of
// its own kind it parses the whole anchor file again for every connection and keeps that copy
// while the connection lives; from any other kind it builds them empty and still has the
// database verify each chain. Forwarding keeps verification exactly the file database's (same
// anchors, same host name check) while the anchors are parsed once.
struct TolviRootsDatabase {
  GTlsDatabase parent;
  GTlsDatabase* inner;
};
struct TolviRootsDatabaseClass {
  GTlsDatabaseClass parent_class;
};

G_DEFINE_TYPE(TolviRootsDatabase, tolvi_roots_database, G_TYPE_TLS_DATABASE)

GTlsDatabase* inner_of(GTlsDatabase* db) {
  return G_TYPE_CHECK_INSTANCE_CAST(db, tolvi_roots_database_get_type(), TolviRootsDatabase)
      ->inner;
}

void tolvi_roots_database_init(TolviRootsDatabase* self) { self->inner = nullptr; }

void tolvi_roots_database_class_init(TolviRootsDatabaseClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = [](GObject* object) {
    auto* self =
        G_TYPE_CHECK_INSTANCE_CAST(object, tolvi_roots_database_get_type(), TolviRootsDatabase);
    g_clear_object(&self->inner);
    G_OBJECT_CLASS(tolvi_roots_database_parent_class)->dispose(object);
  };
  GTlsDatabaseClass* db = G_TLS_DATABASE_CLASS(klass);
  db->verify_chain = [](GTlsDatabase* self, GTlsCertificate* chain, const gchar* purpose,
                        GSocketConnectable* identity, GTlsInteraction* interaction,
                        GTlsDatabaseVerifyFlags flags, GCancellable* cancellable,
                        GError** error) {
    return g_tls_database_verify_chain(inner_of(self), chain, purpose, identity, interaction,
                                       flags, cancellable, error);
  };
  db->create_certificate_handle = [](GTlsDatabase* self, GTlsCertificate* certificate) {
    return g_tls_database_create_certificate_handle(inner_of(self), certificate);
  };
  db->lookup_certificate_for_handle = [](GTlsDatabase* self, const gchar* handle,
                                         GTlsInteraction* interaction,
                                         GTlsDatabaseLookupFlags flags,
                                         GCancellable* cancellable, GError** error) {
    return g_tls_database_lookup_certificate_for_handle(inner_of(self), handle, interaction,
                                                        flags, cancellable, error);
  };
  db->lookup_certificate_issuer = [](GTlsDatabase* self, GTlsCertificate* certificate,
                                     GTlsInteraction* interaction, GTlsDatabaseLookupFlags flags,
                                     GCancellable* cancellable, GError** error) {
    return g_tls_database_lookup_certificate_issuer(inner_of(self), certificate, interaction,
                                                    flags, cancellable, error);
  };
  db->lookup_certificates_issued_by = [](GTlsDatabase* self, GByteArray* issuer_raw_dn,
                                         GTlsInteraction* interaction,
                                         GTlsDatabaseLookupFlags flags,
                                         GCancellable* cancellable, GError** error) {
    return g_tls_database_lookup_certificates_issued_by(inner_of(self), issuer_raw_dn,
                                                        interaction, flags, cancellable, error);
  };
}

// A GTlsDatabase holding exactly the certificates of `pem`, parsed once. The TLS backend reads
// anchors from a path, so the bytes live in a sealed anonymous memory file that stays open as
// long as the database and leaves nothing on disk.
std::expected<util::Ref<GTlsDatabase>, std::string> make_tls_database(std::string_view pem) {
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
    return std::unexpected("No root certificate to trust.");
  }
  int fd = memfd_create("tolvi-roots", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected("The root certificates could not be loaded.");
  std::size_t written = 0;
  while (written < pem.size()) {
    ssize_t n = ::write(fd, pem.data() + written, pem.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected("The root certificates could not be loaded.");
    }
    written += static_cast<std::size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return std::unexpected("The root certificates could not be loaded.");
  }
  std::string path = fmt::format("/proc/self/fd/{}", fd);
  util::GErrorOut error;
  auto file = util::Ref<GTlsDatabase>::adopt(g_tls_file_database_new(path.c_str(), error.out()));
  if (file) {
    g_object_set_data_full(G_OBJECT(file.get()), "tolvi-roots-fd", GINT_TO_POINTER(fd),
                           [](gpointer data) { ::close(GPOINTER_TO_INT(data)); });
  } else {
    ::close(fd);
  }
  if (!file) {
    return std::unexpected(sentence("The root certificates could not be loaded", error.get()));
  }
  auto db = util::Ref<GTlsDatabase>::adopt(
      static_cast<GTlsDatabase*>(g_object_new(tolvi_roots_database_get_type(), nullptr)));
  G_TYPE_CHECK_INSTANCE_CAST(db.get(), tolvi_roots_database_get_type(), TolviRootsDatabase)
      ->inner = file.release();
  return db;
}

struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;

  static Origin of(GUri* uri) {
    Origin o;
    o.scheme = lower(g_uri_get_scheme(uri));
    o.host = lower(g_uri_get_host(uri));
    o.port = g_uri_get_port(uri);
    if (o.port < 0) o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : -1;
    return o;
  }
  static std::string lower(const char* s) {
    std::string out(s ? s : "");
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
  }
  bool operator==(const Origin&) const = default;
};

// The caller's headers (bearer tokens, refresh tokens) go only to the origin they were meant
// for: a redirect elsewhere is followed without them.
struct RedirectGuard {
  Origin origin;
  std::vector<std::string> names;
  bool stripped = false;

  static void on_restarted(SoupMessage* msg, gpointer data) {
    auto* guard = static_cast<RedirectGuard*>(data);
    if (guard->stripped || Origin::of(soup_message_get_uri(msg)) == guard->origin) return;
    SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
    for (const auto& name : guard->names) soup_message_headers_remove(headers, name.c_str());
    guard->stripped = true;
  }
};

bool bchar(char c) {
  return g_ascii_isalnum(c) || std::string_view("'()+_,-./:=?").find(c) != std::string_view::npos;
}

bool plain_param(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f && c != '"' && c != '\\';
  });
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return g_ascii_isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

void CancelSwitch::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (cancellable_) g_cancellable_cancel(static_cast<GCancellable*>(cancellable_));
}

bool CancelSwitch::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancelSwitch::attach(void* cancellable) {
  std::lock_guard lock(mutex_);
  cancellable_ = cancellable;
  if (cancelled_) g_cancellable_cancel(static_cast<GCancellable*>(cancellable_));
}

void CancelSwitch::detach() {
  std::lock_guard lock(mutex_);
  cancellable_ = nullptr;
}

struct Client::Shared {
  util::Ref<GTlsDatabase> roots;
  std::string user_agent;
};

SoupSession* Client::session() const {
  if (!shared_) return nullptr;
  // Sessions made on this thread, each kept while its client lives; the thread's end lets go
  // of them all.
  struct Made {
    std::weak_ptr<const Shared> owner;
    const Shared* key;
    util::Ref<SoupSession> session;
  };
  thread_local std::vector<Made> made;
  std::erase_if(made, [](const Made& m) { return m.owner.expired(); });
  for (const Made& m : made) {
    if (m.key == shared_.get()) return m.session.get();
  }
  // No session-wide I/O time-out: every request carries its own total time-out.
  auto session = util::Ref<SoupSession>::adopt(soup_session_new_with_options(
      "tls-database", shared_->roots.get(), "timeout", 0u, "max-conns-per-host",
      kMaxConnsPerHost, "max-conns", kMaxConns, "user-agent",
      shared_->user_agent.empty() ? nullptr : shared_->user_agent.c_str(), nullptr));
  made.push_back({shared_, shared_.get(), session});
  return session.get();
}

namespace {

// One request on its way: the message, the header guard for redirects and the deadline of its
// total time. Lives on the sending thread's stack for the whole exchange.
class Exchange {
 public:
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (message_) g_signal_handlers_disconnect_by_data(message_.get(), &guard_);
    disarm();
    if (cancel_) cancel_->detach();
  }

  // Checks the request's fields and builds its message; the error is the sentence of send().
  std::expected<void, std::string> prepare(const Request& request) {
    if (!valid_header_name(request.method))
      return std::unexpected("The request method is not valid.");
    for (const auto& [name, value] : request.headers) {
      if (!valid_header_name(name))
        return std::unexpected("A header name of the request is not valid.");
      if (!valid_header_value(value)) {
        return std::unexpected(
            "A header value of the request holds a line break or a control character.");
      }
    }
    if (!valid_header_value(request.content_type)) {
      return std::unexpected(
          "The content type of the request holds a line break or a control character.");
    }
    if (request.url.find_first_of(std::string_view("\0\r\n ", 4)) != std::string::npos) {
      return std::unexpected("The request address is not valid.");
    }

    auto uri = util::Ref<GUri>::adopt(
        g_uri_parse(request.url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
    if (!uri) return std::unexpected("The request address is not valid.");
    std::string scheme = Origin::lower(g_uri_get_scheme(uri.get()));
    const char* host = g_uri_get_host(uri.get());
    if ((scheme != "https" && scheme != "http") || !host || !*host) {
      return std::unexpected("The request address is not valid.");
    }
    message_ =
        util::Ref<SoupMessage>::adopt(soup_message_new_from_uri(request.method.c_str(), uri.get()));
    SoupMessage* msg = message_.get();
    if (request.idempotent) soup_message_add_flags(msg, SOUP_MESSAGE_IDEMPOTENT);
    // The bytes of a coded body that came off the wire, for the check of its announced length.
    soup_message_add_flags(msg, SOUP_MESSAGE_COLLECT_METRICS);

    SoupMessageHeaders* out = soup_message_get_request_headers(msg);
    guard_.origin = Origin::of(soup_message_get_uri(msg));
    for (const auto& [name, value] : request.headers) {
      soup_message_headers_append(out, name.c_str(), value.c_str());
      guard_.names.push_back(name);
    }
    g_signal_connect(msg, "restarted", G_CALLBACK(&RedirectGuard::on_restarted), &guard_);
    if (request.body) {
      auto bytes =
          util::Ref<GBytes>::adopt(g_bytes_new(request.body->data(), request.body->size()));
      soup_message_set_request_body_from_bytes(
          msg, request.content_type.empty() ? nullptr : request.content_type.c_str(), bytes.get());
    } else if (!request.content_type.empty()) {
      soup_message_headers_set_content_type(out, request.content_type.c_str(), nullptr);
    }

    cancellable_ = util::Ref<GCancellable>::adopt(g_cancellable_new());
    if (request.timeout.count() > 0) {
      armed_ = std::make_shared<DeadlineWatch::Armed>();
      armed_->cancellable = cancellable_.get();
      deadline_ = rt::mono_after(request.timeout);
      watch_id_ = DeadlineWatch::instance().arm(deadline_, armed_);
    }
    cancel_ = request.cancel;
    if (cancel_) cancel_->attach(cancellable_.get());
    return {};
  }

  SoupMessage* message() const { return message_.get(); }
  GCancellable* cancellable() const { return cancellable_.get(); }

  // The deadline is no longer watched once the exchange has ended.
  void disarm() {
    if (armed_ && watch_id_ != 0) DeadlineWatch::instance().disarm(deadline_, watch_id_);
    watch_id_ = 0;
  }

  // The sentence for a failed send or read.
  std::string failure(const GError* error) const {
    if (cancel_ && cancel_->cancelled()) return "The request was cancelled.";
    if (armed_ && armed_->fired.load()) return "The request timed out.";
    if (error && error->domain == G_TLS_ERROR)
      return sentence("The secure connection failed", error);
    return sentence("The request failed", error);
  }

  // The sentence for a failed read of the body. libsoup's own word for a body cut short (when
  // the server did not say it would close) reads as ours.
  std::string read_failure(const GError* error) const {
    const bool stopped = (cancel_ && cancel_->cancelled()) || (armed_ && armed_->fired.load());
    if (!stopped && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT))
      return kEndedShort;
    return failure(error);
  }

  // The next piece of the body, read into `buffer`: empty at the body's end. Fails when the read
  // fails or the body ended before its announced length (`read` bytes handed over so far).
  std::expected<std::string_view, std::string> next_piece(GInputStream* stream,
                                                          std::vector<char>& buffer,
                                                          std::uint64_t read) const {
    util::GErrorOut error;
    const gssize n =
        g_input_stream_read(stream, buffer.data(), buffer.size(), cancellable(), error.out());
    if (n < 0) return std::unexpected(read_failure(error.get()));
    if (n == 0 && ended_short(stream, read)) return std::unexpected(kEndedShort);
    return std::string_view(buffer.data(), static_cast<std::size_t>(n));
  }

  // Whether a body `stream` that ended after `read` bytes (as handed over, its content coding
  // undone) fell short: of the length its answer announced, or, sent in chunks, of its last
  // chunk. libsoup ends such a body as if it were whole when the server closes its side in good
  // order, with or without saying it would.
  bool ended_short(GInputStream* stream, std::uint64_t read) const {
    SoupMessage* msg = message_.get();
    if (g_strcmp0(soup_message_get_method(msg), SOUP_METHOD_HEAD) == 0) return false;
    const unsigned status = soup_message_get_status(msg);
    if (status < 200 || status == SOUP_STATUS_NO_CONTENT || status == SOUP_STATUS_NOT_MODIFIED)
      return false;
    switch (soup_message_headers_get_encoding(soup_message_get_response_headers(msg))) {
      case SOUP_ENCODING_CONTENT_LENGTH:
        return short_of_length(read);
      case SOUP_ENCODING_CHUNKED:
        return last_chunk_missing(stream);
      default:
        return false;
    }
  }

  bool short_of_length(std::uint64_t read) const {
    SoupMessage* msg = message_.get();
    SoupMessageHeaders* headers = soup_message_get_response_headers(msg);
    const auto announced =
        static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
    const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
    if (coding && g_ascii_strcasecmp(coding, "identity") != 0) {
      // The length is the coded body's: count what came off the wire instead.
      SoupMessageMetrics* metrics = soup_message_get_metrics(msg);
      if (!metrics) return false;
      read = soup_message_metrics_get_response_body_bytes_received(metrics);
    }
    return read < announced;
  }

  // libsoup 3.2 takes a connection that ends between two chunks, or after the last chunk but
  // before the empty line that closes the body, for the end of the body; only the second body is
  // whole (newer libsoup fails both reads itself: drop this then). How far its reader of the
  // chunks came it keeps to itself, and is read there while laid out as libsoup 3 has it.
  // Otherwise a read cancelled beforehand tells: a reader that ended answers so without touching
  // the connection, any other goes back to it and is refused (a missing closing line counts as
  // cut short then).
  static bool last_chunk_missing(GInputStream* stream) {
    GInputStream* chunks = chunk_reader(stream);
    if (!chunks) return false;
    if (const ChunkReaderState* state = chunk_reader_state(chunks))
      return !state->eof && state->place != ChunkReaderState::kClosingLine;
    auto cancelled = util::Ref<GCancellable>::adopt(g_cancellable_new());
    g_cancellable_cancel(cancelled.get());
    // Room for a line: the reader reads the closing line into the buffer it is given, and
    // libsoup refuses a one-byte buffer with a critical warning.
    char bytes[2];
    return g_input_stream_read(chunks, bytes, sizeof bytes, cancelled.get(), nullptr) != 0;
  }

  // The private part of libsoup's reader of the chunks (SoupBodyInputStream) in libsoup 3.
  struct ChunkReaderState {
    enum Place : int { kSizeLine, kChunkEnd, kChunk, kClosingLine, kDone };
    GInputStream* base_stream;
    SoupEncoding encoding;
    goffset read_length;
    Place place;
    gboolean eof;
    goffset pos;
  };

  // The state of the reader `chunks`, when it shows that layout: its own base stream, the chunked
  // encoding, a place in the framing, and a position a body in chunks never moves.
  static const ChunkReaderState* chunk_reader_state(GInputStream* chunks) {
    const gint offset = g_type_class_get_instance_private_offset(G_OBJECT_GET_CLASS(chunks));
    const auto* state = static_cast<const ChunkReaderState*>(G_STRUCT_MEMBER_P(chunks, offset));
    GInputStream* base = g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(chunks));
    const bool laid_out = state->base_stream == base && state->encoding == SOUP_ENCODING_CHUNKED &&
                          state->place >= ChunkReaderState::kSizeLine &&
                          state->place <= ChunkReaderState::kDone &&
                          (state->eof == FALSE || state->eof == TRUE) && state->pos == 0;
    return laid_out ? state : nullptr;
  }

  // libsoup's reader of the body's transfer framing, below any content decoding; none should
  // libsoup ever build the chain otherwise.
  static GInputStream* chunk_reader(GInputStream* stream) {
    const GType reader = g_type_from_name("SoupBodyInputStream");
    if (reader == 0) return nullptr;
    while (stream && G_IS_FILTER_INPUT_STREAM(stream)) {
      if (G_OBJECT_TYPE(stream) == reader) return stream;
      stream = g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(stream));
    }
    return nullptr;
  }

  // The status and header fields of the answer, without its body.
  Response head() const {
    Response response;
    response.status = soup_message_get_status(message_.get());
    SoupMessageHeadersIter iter;
    const char* name = nullptr;
    const char* value = nullptr;
    soup_message_headers_iter_init(&iter, soup_message_get_response_headers(message_.get()));
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      response.headers.add(name, value ? value : "");
    }
    return response;
  }

 private:
  util::Ref<SoupMessage> message_;
  RedirectGuard guard_;
  util::Ref<GCancellable> cancellable_;
  std::shared_ptr<DeadlineWatch::Armed> armed_;
  rt::MonoClock::time_point deadline_{};
  std::uint64_t watch_id_ = 0;
  std::shared_ptr<CancelSwitch> cancel_;
};

}  // namespace

std::expected<Response, std::string> Client::send(const Request& request) const {
  SoupSession* const session = this->session();
  if (!session) return std::unexpected("No HTTP client.");
  Exchange exchange;
  if (auto prepared = exchange.prepare(request); !prepared)
    return std::unexpected(prepared.error());

  util::GErrorOut error;
  auto stream = util::Ref<GInputStream>::adopt(
      soup_session_send(session, exchange.message(), exchange.cancellable(), error.out()));
  if (!stream) return std::unexpected(exchange.failure(error.get()));
  std::expected<Response, std::string> result = exchange.head();
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto piece = exchange.next_piece(stream.get(), buffer, result->body.size());
    if (!piece) {
      result = std::unexpected(piece.error());
      break;
    }
    if (piece->empty()) break;
    result->body.append(*piece);
  }
  g_input_stream_close(stream.get(), nullptr, nullptr);
  exchange.disarm();
  return result;
}

std::expected<Response, std::string> Client::receive(const Request& request, const BodySink& sink,
                                                     std::uint64_t max_body) const {
  SoupSession* const session = this->session();
  if (!session) return std::unexpected("No HTTP client.");
  Exchange exchange;
  if (auto prepared = exchange.prepare(request); !prepared)
    return std::unexpected(prepared.error());
  SoupMessage* msg = exchange.message();
  soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);

  util::GErrorOut error;
  auto stream = util::Ref<GInputStream>::adopt(
      soup_session_send(session, msg, exchange.cancellable(), error.out()));
  if (!stream) return std::unexpected(exchange.failure(error.get()));
  Response response = exchange.head();
  const auto too_large = [max_body] {
    return fmt::format("The answer is larger than {} bytes.", max_body);
  };
  SoupMessageHeaders* headers = soup_message_get_response_headers(msg);
  if (response.status >= 200 && response.status < 300 &&
      soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) > max_body) {
    g_input_stream_close(stream.get(), nullptr, nullptr);
    return std::unexpected(too_large());
  }
  // Only a successful answer's body is the one asked for; another's is kept, in part, for the
  // caller to read.
  const bool to_sink = response.status >= 200 && response.status < 300;
  const std::uint64_t limit = to_sink ? max_body : std::min<std::uint64_t>(max_body, kMaxOtherBody);
  std::vector<char> buffer(64 * 1024);
  std::uint64_t received = 0;
  std::expected<Response, std::string> result = std::move(response);
  for (;;) {
    auto next = exchange.next_piece(stream.get(), buffer, received);
    if (!next) {
      result = std::unexpected(next.error());
      break;
    }
    if (next->empty()) break;
    const std::string_view piece = *next;
    received += piece.size();
    if (!to_sink) {
      const std::uint64_t before = received - piece.size();
      result->body.append(piece.substr(0, std::min<std::uint64_t>(piece.size(), limit - before)));
      if (received >= limit) break;
      continue;
    }
    if (received > max_body) {
      result = std::unexpected(too_large());
      break;
    }
    if (!sink(piece)) {
      result = std::unexpected("The answer could not be kept.");
      break;
    }
  }
  // Closing an unfinished body drops its connection rather than reading the rest.
  g_input_stream_close(stream.get(), nullptr, nullptr);
  exchange.disarm();
  return result;
}

namespace {

// GLib 2.74 can deadlock when one thread registers a type lazily (GTask's first use adds its
// interface under the class-init lock) while another runs a class init that needs that type:
// a request on a blocking thread and a socket opening on the network thread did exactly that.
// Types both paths share are made ready here, on one thread, before any request runs.
void ready_shared_types() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (GType type : {G_TYPE_TASK, G_TYPE_CANCELLABLE, SOUP_TYPE_SESSION, SOUP_TYPE_MESSAGE,
                       SOUP_TYPE_WEBSOCKET_CONNECTION, tolvi_roots_database_get_type()}) {
      g_type_class_unref(g_type_class_ref(type));
    }
  });
}

// A new connection builds credentials from the process's default database before its session
// hands it ours; left alone, that default is the system's bundle, parsed again each time (and
// once more to keep). The first client's roots stand in for it: never trusted through it,
// since every session names its own database, and parsed already.
void stand_in_for_default_database(GTlsDatabase* db) {
  static std::once_flag once;
  std::call_once(once, [db] {
    g_tls_backend_set_default_database(g_tls_backend_get_default(), db);
  });
}

}  // namespace

std::expected<Client, std::string> make_client(const ClientOptions& options) {
  ready_shared_types();
  if (!valid_header_value(options.user_agent)) {
    return std::unexpected("The user agent is not a valid header value.");
  }
  auto db = make_tls_database(options.trusted_roots_pem);
  if (!db) return std::unexpected(db.error());
  stand_in_for_default_database(db->get());
  Client client;
  client.shared_ = std::make_shared<const Client::Shared>(
      Client::Shared{.roots = std::move(*db), .user_agent = options.user_agent});
  return client;
}

std::string_view builtin_roots_pem() {
  return {reinterpret_cast<const char*>(detail::kBuiltinRoots), detail::kBuiltinRootsSize};
}

std::expected<FormBody, std::string> multipart_form(const HeaderList& fields, const FilePart& file,
                                                    std::string_view boundary) {
  if (boundary.empty() || boundary.size() > 70 ||
      !std::all_of(boundary.begin(), boundary.end(), bchar)) {
    return std::unexpected("The form boundary is not valid.");
  }
  auto bad = [](std::string_view s) { return !plain_param(s); };
  for (const auto& [name, value] : fields) {
    (void)value;
    if (bad(name)) return std::unexpected("A form field name is not valid.");
  }
  if (bad(file.name) || bad(file.file_name) || bad(file.content_type)) {
    return std::unexpected("The form's file part is not valid.");
  }

  std::size_t reserve = file.bytes.size() + 512;
  for (const auto& [name, value] : fields) reserve += name.size() + value.size() + 64;
  FormBody form;
  form.content_type = fmt::format("multipart/form-data; boundary={}", boundary);
  std::string& b = form.body;
  b.reserve(reserve);
  for (const auto& [name, value] : fields) {
    b += "--";
    b += boundary;
    b += "\r\nContent-Disposition: form-data; name=\"";
    b += name;
    b += "\"\r\n\r\n";
    b += value;
    b += "\r\n";
  }
  b += "--";
  b += boundary;
  b += "\r\nContent-Disposition: form-data; name=\"";
  b += file.name;
  b += "\"; filename=\"";
  b += file.file_name;
  b += "\"\r\n";
  if (!file.content_type.empty()) {
    b += "Content-Type: ";
    b += file.content_type;
    b += "\r\n";
  }
  b += "\r\n";
  b += file.bytes;
  b += "\r\n--";
  b += boundary;
  b += "--\r\n";
  return form;
}

}  // namespace tolvi::net
