#pragma once
// The per-computer history key and sealed files: ChaCha20-Poly1305 (IETF) over a whole file,
// laid out as nonce (12 bytes), ciphertext, tag (16 bytes), with no associated data. The kept
// history and the saved clips are both stored this way under the one key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "account/auth_prompt.h"

namespace tolvi::dictation_history {

using HistoryKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kHistoryKeyAccount = "dictation_history_key";
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// Looks the key up in the secure store, making and storing a fresh one when there is no entry.
// None when the store cannot be read (a locked keyring included, unless `prompt` lets the read
// ask to unlock it), the entry is not a key (it is then left alone), the random source fails or
// a fresh key cannot be stored. Blocks on the secure store.
std::optional<HistoryKey> history_key(auth::MayPrompt prompt);
// The key for work in the background: never asks to unlock.
inline std::optional<HistoryKey> history_key() {
  return history_key(auth::MayPrompt::No);
}

// Seals `plaintext` under `key` with a fresh random nonce.
std::optional<std::vector<std::uint8_t>> seal(const HistoryKey& key,
                                              std::span<const std::uint8_t> plaintext);

// Opens a sealed file; none when it is too short, altered, or sealed under another key.
std::optional<std::vector<std::uint8_t>> open_sealed(const HistoryKey& key,
                                                     std::span<const std::uint8_t> sealed);

namespace detail {
// Padded standard base64 of exactly 32 bytes after trimming Unicode white space at both ends;
// strict: canonical padding, no stray bits, nothing else.
std::optional<HistoryKey> parse_key_text(std::string_view text);
// Seals with a given nonce (the layout's known-answer tests need a fixed one).
std::optional<std::vector<std::uint8_t>> seal_with_nonce(
    const HistoryKey& key, const std::array<std::uint8_t, kNonceBytes>& nonce,
    std::span<const std::uint8_t> plaintext);
// Fills `out` from the operating system's random source; false when it fails.
bool os_random(std::span<std::uint8_t> out);
}  // namespace detail

}  // namespace tolvi::dictation_history
