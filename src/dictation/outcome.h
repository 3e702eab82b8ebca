#pragma once
// How a hold ended when its words were not typed normally.

#include <cstdint>
#include <string>

namespace tolvi::dictation {

struct DictationOutcome {
  enum class Kind {
    NoMic,
    NothingHeard,
    MicDead,
    Offline,
    SavedOffline,
    SavedSlow,
    SignedOut,
    FocusMoved,
    BrovFocused,
    TypingFailed,
    Cancelled,
    Server,
  };
  Kind kind = Kind::Server;
  std::uint16_t status = 0;  // Server only: the HTTP status
  std::string code;          // Server only: the service's error code (may be empty)

  bool operator==(const DictationOutcome&) const = default;
};

}  // namespace tolvi::dictation
