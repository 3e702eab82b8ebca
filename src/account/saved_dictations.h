#pragma once
// Dictations saved while the service could not be reached: a JSON record "<id>.json" and the
// sealed clip "<id>.bin" per dictation, in the data folder's "pending-dictations" folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/sealed.h"

namespace tolvi::offline {

// The window in front when the hold's key went down, and its process.
struct Target {
  std::uint64_t window = 0;
  std::uint32_t pid = 0;
  bool operator==(const Target&) const = default;
};

struct Pending {
  std::string id;
  std::uint64_t at_ms = 0;
  std::uint64_t duration_ms = 0;
  std::string feature;
  std::optional<Target> target;
  // The refusal's reason code once the service refused it and it was set aside.
  std::optional<std::string> held;
  bool operator==(const Pending&) const = default;
};

inline constexpr std::string_view kPendingFolder = "pending-dictations";
inline constexpr std::string_view kFeature = "desktop_dictation";

struct PendingDir {
  std::filesystem::path folder;
  dictation_history::HistoryKey key;
};

// The pending folder and the history key; none without a data folder or a key. Creates nothing
// on disk (the key look-up may store a fresh key). `prompt`: whether a locked keyring may be
// unlocked for the key (only after a user action).
std::optional<PendingDir> pending_dir(auth::MayPrompt prompt);

// Keeps a clip: seals it into "<id>.bin", then writes the record "<id>.json".
std::expected<Pending, std::string> save_clip(const PendingDir& dir,
                                              std::span<const std::uint8_t> wav,
                                              std::uint64_t duration_ms,
                                              std::optional<Target> target, std::uint64_t at_ms);

// The saved dictations in `folder`, oldest first (ties in the folder's order). Files that are
// not readable records are skipped and left alone.
std::vector<Pending> list_pending(const std::filesystem::path& folder);

// Deletes "<id>.bin", then "<id>.json"; failures are ignored.
void remove_pending_pair(const std::filesystem::path& folder, std::string_view id);

// The id of a dictation saved at `at_ms` with the random number `random`.
std::string pending_id(std::uint64_t at_ms, std::uint32_t random);
// Whether `id` has the form pending_id gives: at least 13 digits, "-", 8 lower-case hex digits.
bool is_pending_id(std::string_view id);

// The record file's bytes: compact JSON, keys in field order, no "held" when it is none.
std::string pending_json(const Pending& p);
// Reads a record file (an object with keys in any order, or an array of the six values).
std::optional<Pending> parse_pending(std::string_view bytes);

}  // namespace tolvi::offline
