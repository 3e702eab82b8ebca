#pragma once
// How a hold ended when its words were not typed normally, with the reason code that logs,
// state events and device events carry.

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
  Kind kind = Kind::Offline;
  // Server only: the HTTP status and the service's error code (may be empty).
  std::uint16_t status = 0;
  std::string code;
  // SavedSlow only: it was the keyring, not the service, that held the words up (the upload was
  // still waiting for its token).
  bool keyring = false;

  static DictationOutcome of(Kind kind) { return {kind, 0, {}, false}; }
  static DictationOutcome server(std::uint16_t status, std::string code) {
    return {Kind::Server, status, std::move(code), false};
  }
  bool operator==(const DictationOutcome&) const = default;
};

// "offline", "signed_out", ...; for Server its code, else "http_" and the status.
std::string outcome_reason(const DictationOutcome& outcome);

// The diagnostic form for log lines: the variant's name, or
// Server { status: 402, code: "budget_exceeded" }.
std::string outcome_debug(const DictationOutcome& outcome);

}  // namespace tolvi::dictation
