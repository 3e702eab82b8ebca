// The shared HTTPS client against the fake service over real TLS on 127.0.0.1.

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake/fake_brov.h"
#include "net/http.h"
#include "net/service.h"
#include "rt/clock.h"

namespace {

using namespace std::chrono_literals;
using tolvi::fake::Answer;
using tolvi::fake::FakeBrov;
using tolvi::fake::ScopedFakeBrov;
namespace lib = tolvi::lib;
namespace net = tolvi::net;

constexpr auto kWait = 10s;

// How often the TLS library was asked to parse a whole bundle of root certificates, from a file
// or the system's store, by anyone in this process. The two entry points below stand in for the
// library's own (this program exports them) and pass each call on.
std::atomic<int> g_root_bundles_parsed{0};

template <class Fn>
Fn tls_library_function(const char* name) {
  void* library = dlopen("libgnutls.so.30", RTLD_LAZY | RTLD_NOLOAD);
  void* fn = library ? dlsym(library, name) : dlsym(RTLD_NEXT, name);
  if (!fn) std::abort();
  return reinterpret_cast<Fn>(fn);
}

}  // namespace

// The library's signatures; its list type is a pointer and its format an enum.
extern "C" int gnutls_x509_trust_list_add_trust_file(void* list, const char* ca_file,
                                                      const char* crl_file, int type,
                                                      unsigned int tl_flags,
                                                      unsigned int tl_vflags) {
  g_root_bundles_parsed.fetch_add(1);
  static const auto real = tls_library_function<decltype(&gnutls_x509_trust_list_add_trust_file)>(
      "gnutls_x509_trust_list_add_trust_file");
  return real(list, ca_file, crl_file, type, tl_flags, tl_vflags);
}

extern "C" int gnutls_x509_trust_list_add_system_trust(void* list, unsigned int tl_flags,
                                                        unsigned int tl_vflags) {
  g_root_bundles_parsed.fetch_add(1);
  static const auto real =
      tls_library_function<decltype(&gnutls_x509_trust_list_add_system_trust)>(
          "gnutls_x509_trust_list_add_system_trust");
  return real(list, tl_flags, tl_vflags);
}

namespace {

net::Request request(std::string method, std::string_view path, std::chrono::milliseconds timeout,
                     net::HeaderList headers = {}, std::optional<std::string> json_body = {}) {
  net::Request r;
  r.method = std::move(method);
  r.url = lib::endpoint_url(path);
  r.headers = std::move(headers);
  if (json_body) {
    r.body = std::move(json_body);
    r.content_type = "application/json";
  }
  r.timeout = timeout;
  return r;
}

net::Request health() {
  return request("GET", "/api/v1/health", 5s);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

std::string gzip(std::string_view text) {
  GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, -1);
  std::string out(text.size() + 1024, '\0');
  gsize read = 0, written = 0;
  const GConverterResult result = g_converter_convert(
      G_CONVERTER(compressor), text.data(), text.size(), out.data(), out.size(),
      G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
  g_object_unref(compressor);
  if (result != G_CONVERTER_FINISHED) std::abort();
  out.resize(written);
  return out;
}

struct Call {
  const char* what;
  net::Request request;
};

// The calls of the endpoint table that must never carry a bearer header, as the program makes them.
std::vector<Call> unauthenticated_calls() {
  return {
      {"token exchange", request("POST", "/api/v1/oauth/token", 20s, {},
                                 R"({"code":"c","code_verifier":"v","client_id":"id"})")},
      {"refresh",
       request("POST", "/api/v1/auth/refresh", 20s, {{"X-Refresh-Token", "refresh-123"}})},
      {"health", health()},
  };
}

TEST(ServiceClient, EveryRequestCarriesTheUserAgent) {
  ScopedFakeBrov brov;
  std::vector<Call> calls = unauthenticated_calls();
  calls.push_back(
      {"dictation settings", request("PUT", "/api/v1/dictation/settings", 10s,
                                     {{"authorization", "Bearer t"}}, R"({"polish":true})")});
  calls.push_back({"assist config", request("GET", "/api/v1/me/devices/assist-config", 20s,
                                            {{"authorization", "Bearer t"}})});
  auto client = lib::shared_http_client();
  for (const auto& call : calls) {
    auto answer = client.send(call.request);
    ASSERT_TRUE(answer.has_value()) << call.what << ": " << answer.error();
    EXPECT_EQ(answer->status, 200u) << call.what;
  }
  auto seen = brov.requests();
  ASSERT_EQ(seen.size(), calls.size());
  for (const auto& r : seen) {
    EXPECT_EQ(r.headers.get_all("user-agent"), std::vector<std::string>{"Tolvi/1.0.5 (Linux)"})
        << r.method << " " << r.path;
  }
}

TEST(ServiceClient, SendsOnlyTheHeadersItIsGiven) {
  ScopedFakeBrov brov;
  // What the HTTP layer itself adds to every request.
  const std::set<std::string> transport = {"host",       "user-agent",     "accept-encoding",
                                           "connection", "content-length", "content-type"};
  auto client = lib::shared_http_client();
  for (const auto& call : unauthenticated_calls()) {
    brov.clear_requests();
    auto answer = client.send(call.request);
    ASSERT_TRUE(answer.has_value()) << call.what << ": " << answer.error();
    auto seen = brov.requests();
    ASSERT_EQ(seen.size(), 1u) << call.what;
    const auto& r = seen.front();
    EXPECT_FALSE(r.header("authorization").has_value()) << call.what;
    std::set<std::string> allowed = transport;
    for (const auto& [name, value] : call.request.headers) {
      allowed.insert(lower(name));
      EXPECT_EQ(r.header(name), value) << call.what;
    }
    for (const auto& [name, value] : r.headers.fields()) {
      EXPECT_TRUE(allowed.contains(lower(name))) << call.what << " sent " << name << ": " << value;
    }
    EXPECT_EQ(r.body, call.request.body.value_or("")) << call.what;
    if (call.request.body) {
      EXPECT_EQ(r.header("content-type"), "application/json") << call.what;
    }
  }
}

TEST(ServiceClient, AnswersKeepStatusHeadersAndBody) {
  ScopedFakeBrov brov;
  Answer scripted = Answer::json(503, R"({"error":"busy"})");
  scripted.headers = {{"Retry-After", "7"}, {"X-Many", "a"}, {"X-Many", "b"}};
  brov.answer("GET", "/api/v1/health", scripted);
  auto answer = lib::shared_http_client().send(health());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 503u);
  EXPECT_EQ(answer->body, R"({"error":"busy"})");
  EXPECT_EQ(answer->headers.get("retry-after"), "7");
  EXPECT_EQ(answer->headers.get("RETRY-AFTER"), "7");
  EXPECT_EQ(answer->headers.get("content-type"), "application/json");
  EXPECT_EQ(answer->headers.get_all("x-many"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(answer->headers.get("etag").has_value());
}

TEST(ServiceClient, AnAnswerSlowerThanTheTimeOutFailsAndTheClientStaysUsable) {
  ScopedFakeBrov brov;
  ASSERT_TRUE(lib::shared_http_client().send(health()).has_value());  // connected and warm
  brov.answer_once("GET", "/api/v1/health", Answer::delayed(6s));
  net::Request quick = health();
  quick.timeout = 1s;
  auto started = std::chrono::steady_clock::now();
  auto answer = lib::shared_http_client().send(quick);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "The request timed out.");
  EXPECT_LT(waited, 6s) << "the client waited for the slow answer";
  EXPECT_TRUE(brov.wait_for_request("GET", "/api/v1/health", kWait, 2).has_value());

  auto next = lib::shared_http_client().send(health());
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->status, 200u);
}

TEST(ServiceClient, TheTimeOutRunsOnTheProgramClock) {
  ScopedFakeBrov brov;
  ASSERT_TRUE(lib::shared_http_client().send(health()).has_value());  // connected and warm
  brov.answer_once("GET", "/api/v1/health", Answer::delayed(300s));
  tolvi::rt::testing::freeze_mono();
  net::Request slow = health();
  slow.timeout = 100s;
  auto sending = std::async(std::launch::async, [&] { return lib::shared_http_client().send(slow); });
  ASSERT_TRUE(brov.wait_for_request("GET", "/api/v1/health", kWait, 2).has_value());
  // The 100 s pass on the program clock alone.
  tolvi::rt::testing::advance_mono(100s);
  ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
  auto answer = sending.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "The request timed out.");
  brov.answer_delayed_now();
}

TEST(ServiceClient, TheTimeOutCoversReadingTheBody) {
  ScopedFakeBrov brov;
  Answer stalled = Answer::json(200, R"({"status":)");
  stalled.stall_body = true;  // the status line comes at once, the body never ends
  brov.answer("GET", "/api/v1/health", stalled);
  net::Request quick = health();
  quick.timeout = 400ms;
  auto answer = lib::shared_http_client().send(quick);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "The request timed out.");
}

// Each request answered in time takes its deadline off the watch while the watch sleeps until
// that very deadline; the next request wakes it. It must still time out a request that stays slow.
TEST(ServiceClient, TheDeadlineWatchOutlivesDeadlinesTakenOffWhileItWaits) {
  ScopedFakeBrov brov;
  net::Request quick = health();
  quick.timeout = 20s;
  for (int i = 0; i < 3; ++i) {
    auto answer = lib::shared_http_client().send(quick);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 200u);
  }
  brov.answer_once("GET", "/api/v1/health", Answer::delayed(8s));
  net::Request slow = health();
  slow.timeout = 1s;
  auto answer = lib::shared_http_client().send(slow);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "The request timed out.");
}

TEST(ServiceClient, ADroppedConnectionFails) {
  ScopedFakeBrov brov;
  brov.answer("GET", "/api/v1/health", Answer::dropped());
  auto answer = lib::shared_http_client().send(health());
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error(), "The request timed out.");
  EXPECT_TRUE(brov.wait_for_request("GET", "/api/v1/health", kWait).has_value());
}

// A body that ends before the length its answer announced, or, sent in chunks, between two
// chunks, is not an answer, whether the server said it would close or closed all the same,
// whatever the status, and through both ways of reading one. The same answer sent whole and
// then closed is read as it is.
TEST(ServiceClient, AnAnswerEndingShortFails) {
  ScopedFakeBrov brov;
  const std::string body = R"({"status":"ok","padding":")" + std::string(3000, 'x') + "\"}";
  auto client = lib::shared_http_client();
  std::string streamed;
  const auto sink = [&streamed](std::string_view piece) {
    streamed.append(piece);
    return true;
  };
  for (const bool chunked : {false, true}) {
    for (const bool close : {true, false}) {
      for (const unsigned status : {200u, 503u}) {
        for (const bool whole : {false, true}) {
          for (const bool stream : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}, {}, {}, {}", chunked ? "chunked" : "Content-Length",
                                     close ? "Connection: close" : "no close", status,
                                     whole ? "whole" : "cut short", stream ? "receive" : "send"));
            Answer answer = Answer::json(status, body);
            answer.chunked = chunked;
            answer.end_after = whole ? body.size() : body.size() / 2;
            if (close) answer.headers = {{"Connection", "close"}};
            brov.answer_once("GET", "/api/v1/health", answer);
            streamed.clear();
            auto got = stream ? client.receive(health(), sink, 1 << 20) : client.send(health());
            if (!whole) {
              ASSERT_FALSE(got.has_value()) << "status " << got->status;
              EXPECT_EQ(got.error(), "The connection ended before the whole answer came.");
              continue;
            }
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->status, status);
            EXPECT_EQ(stream && status == 200 ? streamed : got->body, body);
          }
        }
      }
    }
  }
  // A gzip-coded body announces its coded length, if any; read whole, it is no shorter for being
  // decoded, and cut short it still fails.
  const std::string coded = gzip(body);
  for (const bool chunked : {false, true}) {
    for (const bool whole : {false, true}) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("gzip, {}, {}, {}", chunked ? "chunked" : "Content-Length",
                                 whole ? "whole" : "cut short", stream ? "receive" : "send"));
        Answer answer = Answer::json(200, coded);
        answer.chunked = chunked;
        answer.headers = {{"Content-Encoding", "gzip"}, {"Connection", "close"}};
        answer.end_after = whole ? coded.size() : coded.size() - 8;
        brov.answer_once("GET", "/api/v1/health", answer);
        streamed.clear();
        auto got = stream ? client.receive(health(), sink, 1 << 20) : client.send(health());
        if (!whole) {
          EXPECT_FALSE(got.has_value());
          continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(stream ? streamed : got->body, body);
      }
    }
  }
  auto next = client.send(health());
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->status, 200u);
}

// The warnings and criticals GLib's log is given while it lives, from any library and thread.
class GLibMessages {
 public:
  GLibMessages() : previous_(g_log_set_default_handler(&GLibMessages::take, this)) {}
  ~GLibMessages() { g_log_set_default_handler(previous_, nullptr); }
  GLibMessages(const GLibMessages&) = delete;
  GLibMessages& operator=(const GLibMessages&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  static void take(const char* domain, GLogLevelFlags level, const char* message, gpointer self) {
    if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))) return;
    auto* messages = static_cast<GLibMessages*>(self);
    std::lock_guard lock(messages->mutex_);
    messages->lines_.push_back(fmt::format("{}: {}", domain ? domain : "", message));
  }
  GLogFunc previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A body sent in chunks whose last chunk came is whole, even when the connection ends before the
// empty line that closes it; nothing of it reaches GLib's log.
TEST(ServiceClient, AChunkedAnswerWhoseLastChunkCameIsWhole) {
  ScopedFakeBrov brov;
  const std::string body = R"({"status":"ok","padding":")" + std::string(3000, 'x') + "\"}";
  auto client = lib::shared_http_client();
  std::string streamed;
  const auto sink = [&streamed](std::string_view piece) {
    streamed.append(piece);
    return true;
  };
  GLibMessages messages;
  for (const bool coded : {false, true}) {
    for (const unsigned status : {200u, 503u}) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", coded ? "gzip" : "plain", status,
                                 stream ? "receive" : "send"));
        Answer answer = Answer::json(status, coded ? gzip(body) : body);
        answer.chunked = true;
        answer.without_closing_line = true;
        answer.end_after = answer.body.size();
        answer.headers = {{"Connection", "close"}};
        if (coded) answer.headers.emplace_back("Content-Encoding", "gzip");
        brov.answer_once("GET", "/api/v1/health", answer);
        streamed.clear();
        auto got = stream ? client.receive(health(), sink, 1 << 20) : client.send(health());
        EXPECT_TRUE(got.has_value()) << got.error();
        if (!got) continue;
        EXPECT_EQ(got->status, status);
        EXPECT_EQ(stream && status == 200 ? streamed : got->body, body);
      }
    }
  }
  EXPECT_EQ(messages.lines(), std::vector<std::string>{});
}

TEST(ServiceClient, ARefusedConnectionFails) {
  FakeBrov brov;
  brov.start();
  brov.point_client_here();
  brov.stop();  // nothing listens on the port any more
  auto answer = lib::shared_http_client().send(health());
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error(), "The request timed out.");
}

// The statuses of `threads` health checks that `client()` sends all at once, one per thread.
std::vector<unsigned> health_checks_at_once(int threads, const std::function<net::Client()>& client) {
  std::barrier start(threads);
  std::vector<unsigned> statuses(static_cast<std::size_t>(threads), 0);
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      start.arrive_and_wait();
      auto answer = client().send(health());
      statuses[static_cast<std::size_t>(i)] = answer ? answer->status : 0;
    });
  }
  for (auto& t : running) t.join();
  return statuses;
}

TEST(ServiceClient, ConcurrentFirstRequestsShareOneClient) {
  ScopedFakeBrov brov;
  constexpr int kThreads = 8;
  const auto statuses = health_checks_at_once(kThreads, [] {
    lib::ensure_http_client();
    return lib::shared_http_client();
  });
  EXPECT_EQ(lib::testing::http_client_builds(), 1);
  EXPECT_EQ(statuses, std::vector<unsigned>(kThreads, 200u));
  EXPECT_EQ(brov.requests_to("GET", "/api/v1/health").size(), static_cast<std::size_t>(kThreads));
  // A later request takes the same client again, and on one thread the same session.
  SoupSession* here = lib::shared_http_client().session();
  EXPECT_EQ(lib::shared_http_client().session(), here);
  EXPECT_EQ(lib::testing::http_client_builds(), 1);
}

// Every connection is verified against the client's roots, parsed when the client was built and
// never again: not the client's bundle once per connection, nor the system's.
TEST(ServiceClient, TheRootsAreParsedOnceHoweverManyConnectionsAreMade) {
  ScopedFakeBrov brov;
  const int before = g_root_bundles_parsed.load();
  const net::Client client = lib::http_client();
  const int built = g_root_bundles_parsed.load();
  ASSERT_EQ(built - before, 1) << "the client's roots are parsed as it is built";
  constexpr int kThreads = 6;  // each thread opens a connection of its own
  EXPECT_EQ(health_checks_at_once(kThreads, [&] { return client; }),
            std::vector<unsigned>(kThreads, 200u));
  EXPECT_EQ(g_root_bundles_parsed.load(), built);
}

// GLib's address object under each host is not safe to resolve from two threads at once; every
// round starts from a new client so that all its threads open their first connection together.
TEST(ServiceClient, ThreadsConnectingToOneHostAtOnceAllGetTheirAnswers) {
  ScopedFakeBrov brov;
  constexpr int kThreads = 8;
  for (int round = 0; round < 40; ++round) {
    const net::Client client = lib::http_client();
    ASSERT_EQ(health_checks_at_once(kThreads, [&] { return client; }),
              std::vector<unsigned>(kThreads, 200u))
        << "round " << round;
  }
}

TEST(ServiceClient, RefusesACertificateFromACaItDoesNotTrust) {
  FakeBrov brov;
  brov.start();
  lib::testing::set_api_base(brov.base_url());  // the fake's CA is not trusted
  auto answer = lib::shared_http_client().send(health());
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error(), "The request timed out.");
  EXPECT_TRUE(brov.requests().empty());
}

// A certificate from a trusted CA for another name is refused.
TEST(ServiceClient, RefusesACertificateIssuedForAnotherName) {
  FakeBrov brov;
  brov.start("DNS:brov.example,IP:127.0.0.2");
  lib::testing::trust_ca_file(brov.ca_file());
  lib::testing::set_api_base(brov.base_url());
  auto refused = lib::shared_http_client().send(health());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  EXPECT_TRUE(brov.requests().empty());
}

TEST(ServiceClient, TrustingOneTestCaTrustsNoOther) {
  FakeBrov trusted;
  FakeBrov other;
  trusted.start();
  other.start();
  lib::testing::trust_ca_file(trusted.ca_file());
  lib::testing::set_api_base(other.base_url());
  auto client = lib::shared_http_client();

  auto refused = client.send(health());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(other.requests().empty());

  net::Request to_trusted = health();
  to_trusted.url = trusted.base_url() + "/api/v1/health";
  auto answered = client.send(to_trusted);
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(answered->status, 200u);
}

TEST(ServiceClient, ThePointersInTheEnvironmentReachTheFake) {
  FakeBrov brov;
  brov.start();
  for (const auto& entry : brov.client_env()) {
    auto eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  EXPECT_EQ(lib::api_base(), brov.base_url());
  auto answer = lib::shared_http_client().send(health());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200u);
}

TEST(ServiceClient, NeverSendsAHeaderWithALineBreakOrNul) {
  ScopedFakeBrov brov;
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-Refresh-Token", "a\r\nInjected: yes"},
      {"X-Refresh-Token", "a\nb"},
      {"X-Refresh-Token", "a\rb"},
      {"X-Refresh-Token", std::string("a\0b", 3)},
      {"X-Bad Name", "v"},
      {"X-Bad:Name", "v"},
      {"", "v"},
  };
  auto client = lib::shared_http_client();
  for (const auto& header : bad) {
    net::Request refresh = unauthenticated_calls()[1].request;
    refresh.headers = {header};
    EXPECT_FALSE(client.send(refresh).has_value()) << header.first;
  }
  net::Request bad_type = unauthenticated_calls()[0].request;
  bad_type.content_type = "application/json\r\nX-Injected: 1";
  EXPECT_FALSE(client.send(bad_type).has_value());

  // Only the good request after them reaches the service.
  ASSERT_TRUE(client.send(health()).has_value());
  auto seen = brov.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/health");
}

TEST(ServiceClient, AMultipartUploadArrivesIntact) {
  ScopedFakeBrov brov;
  std::string wav = "RIFF";
  for (int i = 0; i < 70000; ++i) wav.push_back(static_cast<char>(i * 31 % 256));
  wav += "\r\n--brov-dictation-0000000000000001\r\n";  // a boundary look-alike inside the bytes
  auto form = net::multipart_form(
      {{"durationMs", "1234"}, {"feature", "desktop_dictation"}},
      {.name = "audio", .file_name = "dictation.wav", .content_type = "audio/wav", .bytes = wav},
      "brov-dictation-00000000deadbeef");
  ASSERT_TRUE(form.has_value()) << form.error();
  net::Request upload = request("POST", "/api/v1/speech/transcribe", 90s,
                                {{"Authorization", "Bearer t"},
                                 {"Idempotency-Key", "0123456789abcdef0123456789abcdef"}});
  upload.body = form->body;
  upload.content_type = form->content_type;
  upload.idempotent = true;
  auto answer = lib::shared_http_client().send(upload);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200u);

  auto seen = brov.wait_for_request("POST", "/api/v1/speech/transcribe", kWait);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->header("content-type"),
            "multipart/form-data; boundary=brov-dictation-00000000deadbeef");
  EXPECT_EQ(seen->header("idempotency-key"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(seen->body, form->body);

  // libsoup's own reader finds the same parts.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST);
  soup_message_headers_append(headers, "Content-Type", seen->header("content-type")->c_str());
  GBytes* body = g_bytes_new(seen->body.data(), seen->body.size());
  SoupMultipart* multipart = soup_multipart_new_from_message(headers, body);
  ASSERT_NE(multipart, nullptr);
  ASSERT_EQ(soup_multipart_get_length(multipart), 3);
  const char* names[] = {"durationMs", "feature", "audio"};
  const std::string values[] = {"1234", "desktop_dictation", wav};
  for (int i = 0; i < 3; ++i) {
    SoupMessageHeaders* part_headers = nullptr;
    GBytes* part_body = nullptr;
    ASSERT_TRUE(soup_multipart_get_part(multipart, i, &part_headers, &part_body));
    char* disposition = nullptr;
    GHashTable* params = nullptr;
    ASSERT_TRUE(soup_message_headers_get_content_disposition(part_headers, &disposition, &params));
    EXPECT_STREQ(disposition, "form-data");
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(params, "name")), names[i]);
    if (i == 2) {
      EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(params, "filename")),
                   "dictation.wav");
      EXPECT_STREQ(soup_message_headers_get_content_type(part_headers, nullptr), "audio/wav");
    }
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(part_body, &size));
    EXPECT_EQ(std::string(data, size), values[i]) << names[i];
    g_free(disposition);
    g_hash_table_destroy(params);
  }
  soup_multipart_free(multipart);
  g_bytes_unref(body);
  soup_message_headers_unref(headers);
}

TEST(ServiceClient, ARedirectToAnotherOriginLeavesTheCallersHeadersBehind) {
  ScopedFakeBrov brov;
  // localhost names the same fake under another origin.
  const std::string elsewhere = "https://localhost:" + std::to_string(brov.port());
  auto redirect = [](unsigned status, std::string location) {
    Answer a;
    a.status = status;
    a.headers = {{"Location", std::move(location)}};
    return a;
  };
  brov.answer("POST", "/api/v1/auth/refresh", redirect(303, elsewhere + "/moved-refresh"));
  brov.answer("GET", "/api/v1/dictation/me", redirect(302, elsewhere + "/moved-account"));
  brov.answer("GET", "/api/v1/me/devices/assist-config", redirect(307, "/api/v1/same-origin"));
  for (const char* path : {"/moved-refresh", "/moved-account", "/api/v1/same-origin"}) {
    brov.answer("GET", path, Answer::json(200, "{}"));
  }

  struct Case {
    net::Request request;
    const char* lands_at;
    std::string header;
    bool kept;
  };
  const Case cases[] = {
      {request("POST", "/api/v1/auth/refresh", 20s, {{"X-Refresh-Token", "secret-refresh"}}),
       "/moved-refresh", "x-refresh-token", false},
      {request("GET", "/api/v1/dictation/me", 10s, {{"Authorization", "Bearer t"}}),
       "/moved-account", "authorization", false},
      {request("GET", "/api/v1/me/devices/assist-config", 20s, {{"Authorization", "Bearer t"}}),
       "/api/v1/same-origin", "authorization", true},
  };
  auto client = lib::shared_http_client();
  for (const auto& c : cases) {
    auto answer = client.send(c.request);
    ASSERT_TRUE(answer.has_value()) << c.lands_at << ": " << answer.error();
    EXPECT_EQ(answer->status, 200u) << c.lands_at;
    auto landed = brov.wait_for_request("GET", c.lands_at, kWait);
    ASSERT_TRUE(landed.has_value()) << c.lands_at;
    EXPECT_EQ(landed->header(c.header).has_value(), c.kept) << c.lands_at;
    EXPECT_EQ(landed->header("user-agent"), "Tolvi/1.0.5 (Linux)") << c.lands_at;
  }
}

}  // namespace
