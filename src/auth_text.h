#pragma once
// Small text checks used by the secure store and the session tokens.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvi::auth::text {

// The offset of the first byte that breaks UTF-8, or none when all of `s` is valid UTF-8.
std::optional<std::size_t> utf8_error_at(std::string_view s);

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether `v` may stand as an HTTP header value: no control characters but tab, no DEL.
bool is_header_value(std::string_view v);

}  // namespace tolvi::auth::text
