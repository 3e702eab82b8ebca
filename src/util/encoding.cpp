#include "util/encoding.h"

#include <sodium.h>

#include <cstdlib>

#include "util/log.h"
#include "util/once.h"

namespace tolvi::util {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string encode(std::span<const std::uint8_t> bytes, int variant) {
  ensure_sodium();
  // Room for the text and the terminating NUL that libsodium writes.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, int variant) {
  ensure_sodium();
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // libsodium stops at the first character outside the alphabet and may still answer success:
  // only a decode that used up the whole text counts.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        variant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace

void ensure_sodium() {
  static OnceCell<bool> ready;
  ready.get_or_init([] {
    if (sodium_init() < 0) {
      log("[app] the cryptography library could not start");
      std::abort();
    }
    return true;
  });
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}
std::string base64_encode(std::string_view bytes) {
  return base64_encode(as_bytes(bytes));
}
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(as_bytes(bytes));
}
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}
std::string hex_encode(std::string_view bytes) {
  return hex_encode(as_bytes(bytes));
}

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  Sha256 digest;
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}
Sha256 sha256(std::string_view bytes) {
  return sha256(as_bytes(bytes));
}

}  // namespace tolvi::util
