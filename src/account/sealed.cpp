#include "account/sealed.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "account/secure_store.h"
#include "build_config.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/unicode.h"

namespace tolvi::dictation_history {
namespace {

// Two first uses at the same moment (a kept dictation and a saved clip) must not each make a
// key: the later write would win and whatever was sealed under the other would be lost.
std::mutex& key_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

namespace detail {

bool os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<HistoryKey> parse_key_text(std::string_view text) {
  auto bytes = util::base64_decode(util::trim_white_space(text));
  if (!bytes || bytes->size() != std::tuple_size_v<HistoryKey>) return std::nullopt;
  HistoryKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<std::vector<std::uint8_t>> seal_with_nonce(
    const HistoryKey& key, const std::array<std::uint8_t, kNonceBytes>& nonce,
    std::span<const std::uint8_t> plaintext) {
  util::ensure_sodium();
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) return std::nullopt;
  std::vector<std::uint8_t> out(kNonceBytes + plaintext.size() + kTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long mac_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(
          out.data() + kNonceBytes, out.data() + kNonceBytes + plaintext.size(), &mac_len,
          plaintext.data(), plaintext.size(), nullptr, 0, nullptr, nonce.data(), key.data()) != 0 ||
      mac_len != kTagBytes) {
    return std::nullopt;
  }
  return out;
}

}  // namespace detail

std::optional<std::vector<std::uint8_t>> seal(const HistoryKey& key,
                                              std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, kNonceBytes> nonce;
  if (!detail::os_random(nonce)) return std::nullopt;
  return detail::seal_with_nonce(key, nonce, plaintext);
}

std::optional<std::vector<std::uint8_t>> open_sealed(const HistoryKey& key,
                                                     std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kNonceBytes + kTagBytes) return std::nullopt;
  util::ensure_sodium();
  const std::size_t n = sealed.size() - kNonceBytes - kTagBytes;
  std::vector<std::uint8_t> plain(n);
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
          plain.data(), nullptr, sealed.data() + kNonceBytes, n, sealed.data() + kNonceBytes + n,
          nullptr, 0, sealed.data(), key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

std::optional<HistoryKey> history_key(auth::MayPrompt prompt) {
  std::lock_guard lock(key_mutex());
  const std::string service = build::kAppIdentifier;
  const std::string account(kHistoryKeyAccount);
  auto stored = auth::keychain_read(service, account, prompt);
  switch (stored.kind) {
    case auth::KeychainValue::Kind::Found:
      if (auto key = detail::parse_key_text(stored.text)) return key;
      util::log("[history] this computer's key is there and is not a key: nothing was changed");
      return std::nullopt;
    case auth::KeychainValue::Kind::Err:
      util::log(
          "[history] this computer's key could not be read ({}): history and saved clips wait",
          stored.text);
      return std::nullopt;
    case auth::KeychainValue::Kind::NotFound:
      break;
  }
  HistoryKey fresh;
  if (!detail::os_random(fresh)) return std::nullopt;
  std::string text = util::base64_encode(fresh);
  bool stored_ok = auth::keychain_write(service, account, text, prompt).has_value();
  sodium_memzero(text.data(), text.size());
  if (!stored_ok) {
    sodium_memzero(fresh.data(), fresh.size());
    return std::nullopt;
  }
  return fresh;
}

}  // namespace tolvi::dictation_history
