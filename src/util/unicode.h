#pragma once
// Small Unicode helpers for UTF-8 text: white space (the White_Space property) and validity.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvi::util {

bool is_white_space(char32_t cp);

// The number of bytes of the white-space character that starts at `pos`, or 0 when none does
// (also past the end and on malformed UTF-8).
std::size_t white_space_at(std::string_view text, std::size_t pos);

// `text` without white space at either end. Malformed UTF-8 counts as text, not space.
std::string_view trim_white_space(std::string_view text);

// True when `text` is empty or holds only white space.
bool is_blank(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF; NUL is a character like any other).
bool is_valid_utf8(std::string_view text);

// The offset of the first byte that breaks UTF-8, or none when all of `text` is well-formed.
std::optional<std::size_t> utf8_error_at(std::string_view text);

// `bytes` as UTF-8 text, each byte that starts no well-formed character replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tolvi::util
