#pragma once
// Unicode white space in UTF-8 text, for the chord parser and the saved chord texts.

#include <string>
#include <string_view>

namespace tolvi::hotkeys::text {

// The number of bytes of the white-space character that starts at `pos`, or 0 when none does.
std::size_t space_at(std::string_view s, std::size_t pos);

// `s` without white space at either end.
std::string_view trim_space(std::string_view s);

// `s` with every white-space character deleted.
std::string strip_space(std::string_view s);

// `s` with its ASCII letters lower-cased.
std::string ascii_lower(std::string_view s);

}  // namespace tolvi::hotkeys::text
