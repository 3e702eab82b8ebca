#include "util/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
}

}  // namespace
