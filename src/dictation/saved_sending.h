#pragma once
// Sending what was kept while the service could not be reached: the queued account settings and
// the saved dictations, one at a time, oldest first.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/outcome.h"
#include "account/saved_dictations.h"
#include "rt/runtime.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::offline {

// True while a send of saved dictations runs; one send at a time.
extern std::atomic<bool> FLUSH_RUNNING;

// An automatic send takes only dictations saved at most this long ago.
inline constexpr std::uint64_t kRecentMs = 120'000;
inline constexpr std::chrono::seconds kSettingsTimeout{10};
inline constexpr std::string_view kPasteKeys = "Ctrl+V";
inline constexpr std::string_view kSettingsToSend = "settings-to-send.json";

// The account of one send, logged at its end.
struct Flushed {
  std::uint64_t typed = 0;
  std::uint64_t copied = 0;
  std::uint64_t kept = 0;
  bool offline = false;
  // The outcome that stopped the send, else the first refusal.
  std::optional<dictation::DictationOutcome> refused;
  bool operator==(const Flushed&) const = default;
};
// Flushed { typed: 1, copied: 0, kept: 2, offline: false, refused: None }
std::string flushed_debug(const Flushed& flushed);

// The data folder's settings-to-send.json; none without a data folder.
std::optional<std::filesystem::path> settings_to_send_path();
// The file's bytes as one JSON value; none when unreadable or not JSON.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

// Starts the flush as a task of its own and forgets it.
void spawn_flush(shell::App* app);
// The queued account settings, then an automatic send of saved dictations.
rt::Task<void> flush_saved_dictations(shell::App* app);

// Sends the saved dictations; ends when the send is over. A manual send also takes old ones and
// those set aside earlier. Does nothing while another send runs.
rt::Task<void> send_saved_clips(shell::App* app, bool manual);

// Whether an upload's outcome stops a send (the service is away or busy) rather than refusing
// one dictation: Offline; Server with 429, "rate_limited", or 500 and up without a code.
bool stops_flush(const dictation::DictationOutcome& outcome);

// Keeps the words in the history, types them into the record's window or copies them (behind
// `copied`, what the same send copied before), and shows the note. Gives what the send has
// copied now. Blocking.
std::string deliver_resent_words(shell::App* app, const Pending& record, std::string words,
                                 bool copy, std::string copied);

// The upload of one saved clip: its words, or the outcome.
rt::Task<std::expected<std::string, dictation::DictationOutcome>> upload_saved_clip(
    std::string api_base, std::vector<std::uint8_t> wav, std::uint64_t duration_ms,
    std::string feature);

}  // namespace tolvi::offline
