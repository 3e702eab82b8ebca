#include "util/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace util = tolvi::util;

namespace {

std::optional<std::string> as_text(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

struct Vector {
  std::string plain;
  std::string standard;
  std::string url;
};

// RFC 4648 section 10, plus bytes where the two alphabets differ.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string("\x00\x10\x83", 3), "ABCD", "ABCD"},
};

TEST(Base64, EncodesAndDecodesBothAlphabets) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(util::base64_encode(v.plain), v.standard);
    EXPECT_EQ(util::base64url_encode(v.plain), v.url);
    EXPECT_EQ(as_text(util::base64_decode(v.standard)), v.plain);
    EXPECT_EQ(as_text(util::base64url_decode(v.url)), v.plain);
  }
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(util::base64_decode(util::base64_encode(all)), all);
  EXPECT_EQ(util::base64url_decode(util::base64url_encode(all)), all);
}

TEST(Base64, RejectsMalformedText) {
  const char* bad_standard[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding too long
      "Zm8=Zm8=",  // text after the padding
      "Zm9v!",     // trailing junk
      "Zm9v\n",    // trailing line feed
      "Zm 9v",     // white space inside
      "Z",         // a lone character
      "Zh==",      // unused bits set
      "-_-_",      // URL-safe alphabet
      "=",         // padding only
  };
  for (const char* text : bad_standard) {
    EXPECT_EQ(util::base64_decode(text), std::nullopt) << text;
  }
  const char* bad_url[] = {
      "Zg==",   // padding is not allowed
      "Zg=",    //
      "Zm9v=",  //
      "+/+/",   // standard alphabet
      "Zm9v.",  // trailing junk
      "Z",      // a lone character
      "Zh",     // unused bits set
      "Zm9v ",  // trailing space
  };
  for (const char* text : bad_url) {
    EXPECT_EQ(util::base64url_decode(text), std::nullopt) << text;
  }
}

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(util::hex_encode(std::string_view()), "");
  EXPECT_EQ(util::hex_encode(std::string("\x00\x01\xab\xff\x7f", 5)), "0001abff7f");
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(util::hex_encode(util::sha256(std::string_view())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::hex_encode(util::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(
      util::hex_encode(util::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  std::vector<std::uint8_t> million(1'000'000, 'a');
  EXPECT_EQ(util::hex_encode(util::sha256(million)),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
