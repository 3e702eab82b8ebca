#include "net/service.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "build_config.h"
#include "util/log.h"
#include "util/once.h"

namespace tolvi::lib {
namespace {

util::OnceCell<std::string> g_api_base;
util::OnceCell<std::string> g_web_origin;
util::OnceCell<net::Client> g_http_client;

#ifdef TOLVI_TEST_HOOKS
std::mutex g_test_mutex;
std::string g_test_ca_file;
std::atomic<int> g_client_builds{0};
std::string g_test_update_feed;  // under g_test_mutex

std::string from_env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

std::string test_ca_pem() {
  std::string path;
  {
    std::lock_guard lock(g_test_mutex);
    path = g_test_ca_file;
  }
  if (path.empty()) {
    const char* v = std::getenv("TOLVI_TEST_CA_FILE");
    if (v) path = v;
  }
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
#endif

std::string trusted_roots() {
  std::string pem(net::builtin_roots_pem());
#ifdef TOLVI_TEST_HOOKS
  std::string extra = test_ca_pem();
  if (!extra.empty()) {
    pem += "\n";
    pem += extra;
  }
#endif
  return pem;
}

}  // namespace

std::string api_base() {
#ifdef TOLVI_TEST_HOOKS
  return g_api_base.get_or_init([] { return from_env_or("TOLVI_TEST_API_BASE", build::kApiBase); });
#else
  return g_api_base.get_or_init([] { return std::string(build::kApiBase); });
#endif
}

std::string web_origin() {
#ifdef TOLVI_TEST_HOOKS
  return g_web_origin.get_or_init(
      [] { return from_env_or("TOLVI_TEST_WEB_ORIGIN", build::kWebOrigin); });
#else
  return g_web_origin.get_or_init([] { return std::string(build::kWebOrigin); });
#endif
}

std::string update_feed_url() {
#ifdef TOLVI_TEST_HOOKS
  {
    std::lock_guard lock(g_test_mutex);
    if (!g_test_update_feed.empty()) return g_test_update_feed;
  }
  return from_env_or("TOLVI_TEST_UPDATE_FEED", build::kUpdateFeed);
#else
  return build::kUpdateFeed;
#endif
}

std::string user_agent() {
  return fmt::format("{}/{} (Linux)", build::kProductName, build::kVersion);
}

net::Client http_client() {
#ifdef TOLVI_TEST_HOOKS
  g_client_builds.fetch_add(1);
#endif
  std::string roots = trusted_roots();
  if (auto client = net::make_client({.user_agent = user_agent(), .trusted_roots_pem = roots})) {
    return std::move(*client);
  }
  if (auto client = net::make_client({.user_agent = {}, .trusted_roots_pem = roots})) {
    return std::move(*client);
  } else {
    util::log("[net] no HTTP client can be built: {}", client.error());
    std::abort();
  }
}

void ensure_http_client() {
  g_http_client.get_or_init([] { return http_client(); });
}

net::Client shared_http_client() {
  return g_http_client.get_or_init([] { return http_client(); });
}

std::string endpoint_url(std::string_view path) {
  std::string base = api_base();
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += path;
  return base;
}

void install_crypto_provider() {
  // Loads glib-networking once; later calls find the loaded backend.
  GTlsBackend* backend = g_tls_backend_get_default();
  (void)g_tls_backend_supports_tls(backend);
}

#ifdef TOLVI_TEST_HOOKS
namespace testing {
void set_api_base(std::string base) {
  g_api_base.set(std::move(base));
}
void set_web_origin(std::string origin) {
  g_web_origin.set(std::move(origin));
}
void trust_ca_file(std::string path) {
  std::lock_guard lock(g_test_mutex);
  g_test_ca_file = std::move(path);
}
void set_update_feed(std::string url) {
  std::lock_guard lock(g_test_mutex);
  g_test_update_feed = std::move(url);
}
int http_client_builds() {
  return g_client_builds.load();
}
}  // namespace testing
#endif

}  // namespace tolvi::lib
