#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/sealed.h"
#include "util/encoding.h"

namespace {

using tolvi::dictation_history::HistoryKey;
using tolvi::dictation_history::open_sealed;
using tolvi::dictation_history::seal;
namespace detail = tolvi::dictation_history::detail;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

HistoryKey test_key(std::uint8_t first) {
  HistoryKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// The key, nonce and plaintext of RFC 8439 section 2.8.2 with empty associated data: the
// ciphertext is the RFC's (it does not depend on the associated data); the tag was computed with
// an independent implementation of the same AEAD.
TEST(Seal, LaysOutNonceCiphertextAndTag) {
  const HistoryKey key = test_key(0x80);
  const auto nonce_bytes = from_hex("070000004041424344454647");
  std::array<std::uint8_t, 12> nonce;
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  const auto plaintext = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  std::vector<std::uint8_t> expected = nonce_bytes;
  for (auto part :
       {"d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
        "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759"
        "45585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116",
        "6a23a4681fd59456aea1d29f82477216"}) {
    auto b = from_hex(part);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  auto sealed = detail::seal_with_nonce(key, nonce, plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, expected);
  EXPECT_EQ(open_sealed(key, expected), plaintext);
}

TEST(Seal, FreshNonceEveryTimeAndBothOpen) {
  const HistoryKey key = test_key(1);
  const auto plaintext = bytes_of("the words of one dictation");
  auto a = seal(key, plaintext);
  auto b = seal(key, plaintext);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), plaintext.size() + 28);
  EXPECT_NE(*a, *b);
  EXPECT_NE(std::vector(a->begin(), a->begin() + 12), std::vector(b->begin(), b->begin() + 12));
  EXPECT_EQ(open_sealed(key, *a), plaintext);
  EXPECT_EQ(open_sealed(key, *b), plaintext);
}

TEST(Seal, EmptyPlaintextIsTwentyEightBytes) {
  const HistoryKey key = test_key(2);
  auto sealed = seal(key, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 28u);
  auto opened = open_sealed(key, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Seal, RefusesShortAlteredCutOrForeignFiles) {
  const HistoryKey key = test_key(3);
  for (std::size_t n : {0u, 12u, 27u}) {
    EXPECT_FALSE(open_sealed(key, std::vector<std::uint8_t>(n, 0))) << n << " bytes";
  }
  auto sealed = seal(key, bytes_of("keep me"));
  ASSERT_TRUE(sealed);
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    auto altered = *sealed;
    altered[i] ^= 0x01;
    EXPECT_FALSE(open_sealed(key, altered)) << "byte " << i << " changed";
  }
  auto cut = *sealed;
  cut.pop_back();
  EXPECT_FALSE(open_sealed(key, cut));
  EXPECT_FALSE(open_sealed(test_key(4), *sealed));
}

TEST(HistoryKeyText, AcceptsOnlyPaddedStandardBase64OfThirtyTwoBytes) {
  HistoryKey key = test_key(0xF0);  // high bytes give "+" and "/" in the text
  const std::string text = tolvi::util::base64_encode(key);
  ASSERT_EQ(text.size(), 44u);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {text, true},
      {text + "\n", true},
      {"  " + text + " \t", true},
      {"\u3000" + text + "\u00a0", true},  // Unicode white space
      {text.substr(0, 43), false},         // "=" left off
      {text + "=", false},
      {text.substr(0, 42) + "B=", false},  // stray bits after the last character
      {std::string(24, 'A'), false},       // 16 bytes
      {std::string(64, 'A'), false},       // 48 bytes
      {"not a key at all, not even close, nor this!=", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto parsed = detail::parse_key_text(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << "'" << c.text << "'";
    if (c.ok && parsed) {
      EXPECT_EQ(*parsed, key);
    }
  }
}

}  // namespace
