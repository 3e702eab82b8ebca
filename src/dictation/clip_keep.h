#pragma once
// Keeping a clip to send again later (sealed under the history key, in the pending folder). A
// keyring that does not give the key in time costs the clip nothing: it waits in memory and is
// kept, then sent, once the key can be had.

#include <cstdint>
#include <optional>
#include <vector>

#include "account/saved_dictations.h"

namespace tolvi::dictation {

struct ClipToKeep {
  std::vector<std::uint8_t> wav;
  std::uint64_t speech_ms = 0;
  std::optional<offline::Target> target;
  std::uint64_t at_ms = 0;  // when it is kept, as the automatic send counts its age
};

enum class ClipKept {
  Kept,     // in the pending folder; the sender has been woken
  Waiting,  // held until the keyring gives the key, then kept and the sender woken
  Lost,     // no data folder, or it could not be written
};

// Keeps `clip`, or holds it for a keep once the key can be read. Blocking (the keyring).
ClipKept keep_clip(ClipToKeep clip);

// Whether a clip still waits for the key.
bool clips_waiting_for_key();

}  // namespace tolvi::dictation
