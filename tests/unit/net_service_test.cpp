// The service's addresses, the endpoint address rule, the user agent and the TLS backend.
// Every case runs in a process of its own, so the address cells start empty in each.

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_config.h"
#include "net/service.h"

namespace {

namespace lib = tolvi::lib;
namespace build = tolvi::build;

void forget_test_addresses() {
  unsetenv("TOLVI_TEST_API_BASE");
  unsetenv("TOLVI_TEST_WEB_ORIGIN");
}

TEST(ServiceAddresses, AreTheCompiledInTexts) {
  forget_test_addresses();
  EXPECT_EQ(lib::api_base(), build::kApiBase);
  EXPECT_EQ(lib::web_origin(), build::kWebOrigin);
}

TEST(ServiceAddresses, CompiledInTextsAreBareHttpsOriginsOfTwoHosts) {
  for (std::string_view address :
       {std::string_view(build::kApiBase), std::string_view(build::kWebOrigin)}) {
    ASSERT_TRUE(address.starts_with("https://")) << address;
    std::string_view host = address.substr(8);
    EXPECT_FALSE(host.empty()) << address;
    EXPECT_EQ(host.find_first_of("/:?#@ "), std::string_view::npos) << address;
  }
  EXPECT_NE(std::string_view(build::kApiBase), std::string_view(build::kWebOrigin));
}

TEST(ServiceAddresses, KeepTheFirstValue) {
  forget_test_addresses();
  lib::testing::set_api_base("https://api.first.test");
  lib::testing::set_web_origin("https://first.test");
  EXPECT_EQ(lib::api_base(), "https://api.first.test");
  EXPECT_EQ(lib::web_origin(), "https://first.test");
  lib::testing::set_api_base("https://api.second.test");
  lib::testing::set_web_origin("https://second.test");
  EXPECT_EQ(lib::api_base(), "https://api.first.test");
  EXPECT_EQ(lib::web_origin(), "https://first.test");
}

TEST(ServiceAddresses, ALateOfferAfterTheFirstReadIsDropped) {
  forget_test_addresses();
  std::string first = lib::api_base();
  lib::testing::set_api_base("https://api.late.test");
  EXPECT_EQ(lib::api_base(), first);
}

TEST(ServiceAddresses, TestProcessesTakeThemFromTheEnvironment) {
  setenv("TOLVI_TEST_API_BASE", "https://127.0.0.1:4433", 1);
  setenv("TOLVI_TEST_WEB_ORIGIN", "https://localhost:4434", 1);
  EXPECT_EQ(lib::api_base(), "https://127.0.0.1:4433");
  EXPECT_EQ(lib::web_origin(), "https://localhost:4434");
  setenv("TOLVI_TEST_API_BASE", "https://changed.test", 1);
  EXPECT_EQ(lib::api_base(), "https://127.0.0.1:4433");
}

TEST(ServiceAddresses, ConcurrentFirstReadersSeeOneValue) {
  forget_test_addresses();
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = lib::api_base(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, build::kApiBase);
}

TEST(ServiceAddresses, EndpointOfTheCompiledInBase) {
  forget_test_addresses();
  EXPECT_EQ(lib::endpoint_url("/api/v1/health"), fmt::format("{}/api/v1/health", build::kApiBase));
}

struct EndpointCase {
  const char* base;
  const char* path;
  const char* url;
};

class EndpointAddress : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointAddress, IsTheBaseWithoutTrailingSlashThenThePath) {
  forget_test_addresses();
  lib::testing::set_api_base(GetParam().base);
  EXPECT_EQ(lib::endpoint_url(GetParam().path), GetParam().url);
  EXPECT_EQ(lib::api_base(), GetParam().base);  // the stored base itself is untouched
}

INSTANTIATE_TEST_SUITE_P(
    Bases, EndpointAddress,
    ::testing::Values(EndpointCase{"https://api.brov.test", "/api/v1/health",
                                   "https://api.brov.test/api/v1/health"},
                      EndpointCase{"https://api.brov.test/", "/api/v1/oauth/token",
                                   "https://api.brov.test/api/v1/oauth/token"},
                      EndpointCase{"https://api.brov.test//", "/api/v1/auth/refresh",
                                   "https://api.brov.test/api/v1/auth/refresh"},
                      EndpointCase{"https://127.0.0.1:8443", "/api/v1/dictation/me",
                                   "https://127.0.0.1:8443/api/v1/dictation/me"},
                      EndpointCase{"https://api.brov.test", "", "https://api.brov.test"}));

TEST(ServiceClientSetup, TheUserAgentNamesProductVersionAndSystem) {
  EXPECT_EQ(lib::user_agent(), "Tolvi/1.0.5 (Linux)");
  EXPECT_EQ(lib::user_agent(), fmt::format("{}/{} (Linux)", build::kProductName, build::kVersion));
}

TEST(ServiceClientSetup, InstallingTheTlsProviderTwiceKeepsOneBackend) {
  lib::install_crypto_provider();
  GTlsBackend* first = g_tls_backend_get_default();
  lib::install_crypto_provider();
  EXPECT_EQ(g_tls_backend_get_default(), first);
  EXPECT_TRUE(g_tls_backend_supports_tls(first));
}

TEST(ServiceClientSetup, TheSharedClientIsBuiltOnceOnFirstUse) {
  EXPECT_EQ(lib::testing::http_client_builds(), 0);
  lib::ensure_http_client();
  lib::ensure_http_client();
  auto a = lib::shared_http_client();
  auto b = lib::shared_http_client();
  EXPECT_EQ(lib::testing::http_client_builds(), 1);
  EXPECT_TRUE(a);
  EXPECT_EQ(a.session(), b.session());
  // A client built directly is a separate one.
  EXPECT_NE(lib::http_client().session(), a.session());
}

}  // namespace
