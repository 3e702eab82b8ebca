#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "account/secure_store.h"
#include "account/token_override.h"
#include "account/token_text.h"

namespace {

using tolvi::auth::token_expiry;

TEST(TokenExpiry, ReadsOnlyAnIntegerExpFromAnUnpaddedPayload) {
  struct Case {
    std::string token;
    std::optional<std::int64_t> exp;
  } cases[] = {
      {"h.eyJleHAiOjE3MDAwMDAwMDB9.sig", 1700000000},
      {"h.eyJleHAiOjE3MDAwMDAwMDB9", 1700000000},  // one "." only: the rest is the payload
      {"h.eyJleHAiOjE3MDAwMDAwMDB9.sig.more", 1700000000},
      {"h.eyJleHAiOi01fQ.s", -5},
      {"h.eyJleHAiOjkyMjMzNzIwMzY4NTQ3NzU4MDd9.s", INT64_MAX},
      {"h.eyJleHAiOjE3MDAwMDAwMDB9IA.s", 1700000000},  // white space after the object
      {"eyJleHAiOjE3MDAwMDAwMDB9", std::nullopt},      // no "."
      {"h.eyJleHAiOjE3MDAwMDAwMDB9====.s", std::nullopt},
      {"h.eyJleHAiOi01fQ==.s", std::nullopt},                      // padding is refused
      {"h.eyJleHAiOjE3MDAw*DAwMDB9.s", std::nullopt},              // not base64url
      {"h.eyJleHAiOjEuN2U5fQ.s", std::nullopt},                    // 1.7e9: a floating-point number
      {"h.eyJleHAiOjkyMjMzNzIwMzY4NTQ3NzU4MDh9.s", std::nullopt},  // 2^63
      {"h.eyJleHAiOiIxNzAwMDAwMDAwIn0.s", std::nullopt},           // a string
      {"h.eyJzdWIiOiJ4In0.s", std::nullopt},                       // no exp
      {"h.WzE3MDAwMDAwMDBd.s", std::nullopt},                      // not an object
      {"h..s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_expiry(c.token), c.exp) << c.token;
}

TEST(HeaderValue, RefusesControlCharacters) {
  using tolvi::auth::text::is_header_value;
  EXPECT_TRUE(is_header_value("abc.DEF-123_~ \t\x80\xff"));
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3),
                          std::string("a\x7f"), std::string("\x01")}) {
    EXPECT_FALSE(is_header_value(bad));
  }
}

TEST(TokenOverride, SetOnce) {
  EXPECT_EQ(tolvi::lib::token_override(), nullptr);
  tolvi::lib::set_token_override("");
  tolvi::lib::set_token_override("later");
  ASSERT_NE(tolvi::lib::token_override(), nullptr);
  EXPECT_EQ(*tolvi::lib::token_override(), "");
}

}  // namespace
