#pragma once
// Small Unicode helpers for UTF-8 text: white space (the White_Space property) and validity.

#include <string_view>

namespace tolvi::util {

bool is_white_space(char32_t cp);

// `text` without white space at either end. Malformed UTF-8 counts as text, not space.
std::string_view trim_white_space(std::string_view text);

// True when `text` is empty or holds only white space.
bool is_blank(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF; NUL is a character like any other).
bool is_valid_utf8(std::string_view text);

}  // namespace tolvi::util
