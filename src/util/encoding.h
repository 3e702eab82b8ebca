#pragma once
// Byte encodings and hashing: base64 (standard alphabet with padding, URL-safe alphabet without
// padding), lower-case hex and SHA-256. Decoders are strict: any character outside the alphabet,
// wrong or missing padding, non-zero unused bits or trailing text makes them answer none.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvi::util {

// Prepares libsodium (once per process; later calls return at once). Call it before using
// libsodium directly; the functions below call it themselves. A libsodium that cannot start ends
// the process.
void ensure_sodium();

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe base64 (RFC 4648 section 5) without padding; text carrying "=" is rejected.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// SHA-256 digest.
using Sha256 = std::array<std::uint8_t, 32>;
Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view bytes);

}  // namespace tolvi::util
