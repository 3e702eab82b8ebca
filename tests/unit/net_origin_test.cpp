#include "net/origin.h"

#include <gtest/gtest.h>

#include <string>

#include "build_config.h"

namespace {

std::string origin_of(const char* text) {
  GUri* url = tolvi::lib::parse_url(text);
  if (url == nullptr) return "<no url>";
  std::string out = tolvi::lib::ascii_origin(url);
  g_uri_unref(url);
  return out;
}

TEST(ApiOrigin, AsciiSerialisation) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://api.brov.dev", "https://api.brov.dev"},
      {"https://api.brov.dev/", "https://api.brov.dev"},
      {"https://api.brov.dev:443/api/v1?x=1#f", "https://api.brov.dev"},  // default port dropped
      {"http://h.test:80", "http://h.test"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},  // other ports kept
      {"https://h.test:80", "https://h.test:80"},
      {"http://h.test:443", "http://h.test:443"},
      {"wss://h.test:443", "wss://h.test"},
      {"HTTPS://API.Brov.DEV:8443", "https://api.brov.dev:8443"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://[0:0:0:0:0:0:0:1]", "https://[::1]"},
      {"https://[FE80::AB]", "https://[fe80::ab]"},
      {"https://user:pw@h.test", "https://h.test"},
      {"mailto:someone@h.test", "null"},
      {"data:text/plain,x", "null"},
      {"file:///tmp/x", "null"},
      {"custom://h.test:99", "null"},
      {"not a url", "<no url>"},
      {"https://", "<no url>"},
      {"https://h.test:99999", "<no url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(ApiOrigin, FirstValueStays) {
  GUri* a = tolvi::lib::parse_url("https://first.test:1");
  GUri* b = tolvi::lib::parse_url("https://second.test");
  tolvi::lib::set_api_origin(a);
  tolvi::lib::set_api_origin(b);
  EXPECT_EQ(tolvi::lib::api_origin(), "https://first.test:1");
  g_uri_unref(a);
  g_uri_unref(b);
}

TEST(ApiOrigin, MadeFromTheApiBaseWhenNotSet) {
  GUri* base = tolvi::lib::parse_url(tolvi::build::kApiBase);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(tolvi::lib::api_origin(), tolvi::lib::ascii_origin(base));
  g_uri_unref(base);
}

}  // namespace
