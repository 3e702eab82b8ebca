#pragma once
// The level thread of an open hold: every 16 ms it sends the microphone level (and, once the pill
// page is ready, 24 frequency bands) to the pill, and it watches the hold: the five-minute
// ceiling, when the user last spoke, and a key that still reads as held long after the voice
// stopped (a release the key sources missed).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "dictation/recorder.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::dictation {

inline constexpr std::size_t kLevelBands = 24;

// Starts the level thread of hold number `hold`; its first tick comes 16 ms later.
void spawn_level_thread(shell::App* app, std::shared_ptr<Recorder> recorder, std::uint64_t hold);

// A linear value to the meter's 0..1: -50 dBFS and below 0, about -6 dBFS and above 1.
float map_level(float x);

// The 24 mapped band values of the last samples at `rate` (all 0 with a rate of 0 or fewer than
// 64 samples).
std::array<float, kLevelBands> level_bands(std::span<const float> samples, std::uint32_t rate);

// The centre frequency of band `i` at `rate`.
float band_frequency(std::size_t i, std::uint32_t rate);

// The pill page's level call.
std::string level_script(float level, float peak, const std::array<float, kLevelBands>& bands);

}  // namespace tolvi::dictation
