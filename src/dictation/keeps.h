#pragma once
// What a dictation leaves to keep: its words in the kept history and, when its words did not
// come, its clip to send again later. Both are sealed under this computer's key, which the
// keyring gives. Handing them over never waits on the keyring: they wait here, in memory and in
// the order they were handed over, and one keeper makes each keep as soon as the keyring answers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/saved_dictations.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::dictation {

struct ClipToKeep {
  std::vector<std::uint8_t> wav;
  std::uint64_t speech_ms = 0;
  std::optional<offline::Target> target;
  std::uint64_t at_ms = 0;  // when it was handed over, as the automatic send counts its age
};

// Hands the words over to be kept in the history. Returns at once.
void keep_words(std::string words);

// Hands the clip over to be kept, then sent again; false when it cannot be kept at all (there is
// no data folder). Returns at once. A keep that fails later is told on `app`'s pill.
bool keep_clip(shell::App* app, ClipToKeep clip);

// What still waits to be kept (handed to the keeper and not yet written included).
struct KeepsWaiting {
  std::size_t words = 0;  // dictations typed whose words wait for the history
  std::size_t clips = 0;  // clips that wait to be kept to send again
  bool operator==(const KeepsWaiting&) const = default;
};
KeepsWaiting keeps_waiting();
// Whether something waits to be kept and the keeper is at it: asking the keyring for the key
// (which may answer any moment) or making the keeps. False while it waits to ask again after the
// keyring refused at once (a locked keyring).
bool keeps_under_way();

// The words handed over last while they are not in the history yet (paste last brings them
// before the keep is made); none once they are, or when none were handed over.
std::optional<std::string> newest_words_waiting();

// At a quit: what still waits to be kept goes with the program. Says so in the log and in a
// desktop notification, waiting up to a second for the notification service to take it.
void tell_keeps_lost(shell::App* app);

}  // namespace tolvi::dictation
