#pragma once
// Text helpers for the chord parser and the saved chord texts. White space is the White_Space
// property from util/unicode.

#include <string>
#include <string_view>

namespace tolvi::hotkeys::text {

// `s` with every white-space character deleted.
std::string strip_space(std::string_view s);

// `s` with its ASCII letters lower-cased.
std::string ascii_lower(std::string_view s);

}  // namespace tolvi::hotkeys::text
