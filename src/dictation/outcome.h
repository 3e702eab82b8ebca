#pragma once
// How a hold can end without typed words; each outcome has its own notice on the pill.

#include <cstdint>
#include <string>

namespace tolvi::dictation {

struct DictationOutcome {
  enum class Kind : std::uint8_t {
    NothingHeard,
    Offline,
    SavedOffline,
    SavedSlow,
    SignedOut,
    FocusMoved,
    BrovFocused,
    TypingFailed,
    Cancelled,
    Server,
    NoMic,
    MicDead,
  };
  Kind kind = Kind::NothingHeard;
  std::uint16_t status = 0;  // Server only
  std::string code;          // Server only

  static DictationOutcome of(Kind kind) { return {kind, 0, {}}; }
  bool operator==(const DictationOutcome&) const = default;
};

// "NoMic", "MicDead", "Server(503, busy)".
std::string debug_text(const DictationOutcome& outcome);

}  // namespace tolvi::dictation
