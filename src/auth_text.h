#pragma once
// Small text checks used by the secure store, the session tokens and the history key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvi::auth::text {

// `s` without Unicode white space (the White_Space property) at either end; `s` must be UTF-8.
std::string_view trim_space(std::string_view s);

// The offset of the first byte that breaks UTF-8, or none when all of `s` is valid UTF-8.
std::optional<std::size_t> utf8_error_at(std::string_view s);

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether `v` may stand as an HTTP header value: no control characters but tab, no DEL.
bool is_header_value(std::string_view v);

// Strict base64 decoding through libsodium: the whole text must be consumed, padding exactly as
// the variant wants it and no stray bits after the last character.
std::optional<std::vector<std::uint8_t>> base64_decode_padded(std::string_view s);
std::optional<std::vector<std::uint8_t>> base64url_decode_unpadded(std::string_view s);
std::string base64_encode_padded(const std::uint8_t* data, std::size_t len);

}  // namespace tolvi::auth::text
