#include "util/unicode.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(Unicode, WhiteSpaceIsTheWhiteSpaceProperty) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces)
    EXPECT_TRUE(tolvi::util::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Separators and controls that are not white space (unlike some libraries' notion of space).
  const char32_t others[] = {0x00, 0x08, 0x1C, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x2060, 'a'};
  for (char32_t c : others)
    EXPECT_FALSE(tolvi::util::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Unicode, WhiteSpaceAt) {
  struct Case {
    std::string text;
    std::size_t pos, want;
  };
  const Case cases[] = {
      {" x", 0, 1},            // a space
      {" x", 1, 0},            // a letter
      {" x", 2, 0},            // past the end
      {"a\xC2\x85", 1, 2},     // U+0085
      {"\xE2\x80\x8A", 0, 3},  // hair space
      {"\xE2\x80\x8B", 0, 0},  // zero-width space
      {"\xE3\x80\x80", 0, 3},  // ideographic space
      {"\xE2\x80\x80", 1, 0},  // inside a character
      {"\xC0\xA0", 0, 0},      // overlong space is malformed, not space
      {"\xE0\x80\xA0", 0, 0},  // and in three bytes
      {"\xE2\x80", 0, 0},      // cut short
  };
  for (const auto& c : cases)
    EXPECT_EQ(tolvi::util::white_space_at(c.text, c.pos), c.want) << c.text << " @" << c.pos;
}

TEST(Unicode, TrimWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0\xE2\x80\x83tok en\xE3\x80\x80\xC2\x85", "tok en"},  // NBSP, em space, ideographic
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {" \xFF ", "\xFF"},                  // malformed bytes stay
      {"\xC3\xA9 ", "\xC3\xA9"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong spaces are malformed text
      {"\xF0\xE2\x80\x80", "\xF0"},                // a cut-short lead before a space
  };
  for (const auto& c : cases) EXPECT_EQ(tolvi::util::trim_white_space(c.in), c.want) << c.in;
  EXPECT_TRUE(tolvi::util::is_blank(" \xE2\x80\xA8"));
  EXPECT_FALSE(tolvi::util::is_blank(" a"));
}

TEST(Unicode, ValidUtf8) {
  EXPECT_TRUE(tolvi::util::is_valid_utf8(""));
  EXPECT_TRUE(tolvi::util::is_valid_utf8(std::string("a\0b", 3)));
  EXPECT_TRUE(tolvi::util::is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(tolvi::util::is_valid_utf8("\xFF"));
  EXPECT_FALSE(tolvi::util::is_valid_utf8("\xC3"));              // cut short
  EXPECT_FALSE(tolvi::util::is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(tolvi::util::is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(tolvi::util::is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF

  EXPECT_EQ(tolvi::util::utf8_error_at("ok \xC3\xA9"), std::nullopt);
  EXPECT_EQ(tolvi::util::utf8_error_at("ab\xC3\xA9\xC0\xAF"), 4u);
  EXPECT_EQ(tolvi::util::utf8_error_at("\xE2\x82"), 0u);
}

TEST(Unicode, Utf8Lossy) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {std::string("a\0\xC3\xA9", 4), std::string("a\0\xC3\xA9", 4)},
      {"a\xFF!", "a\xEF\xBF\xBD!"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // one mark a byte
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) EXPECT_EQ(tolvi::util::utf8_lossy(c.in), c.want) << c.in;
}

}  // namespace
