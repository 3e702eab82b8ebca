#pragma once
// The self-test mode: one dictation of a recorded clip against the service, reported as JSON.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.h"
#include "rt/clock.h"
#include "rt/runtime.h"

namespace tolvi::selftest {

// The mode's entry: takes `--token-file` into the token override, runs the test and writes
// its outcome with lib::write_output. An unreadable token file writes one compact line instead.
void run_mode(const std::string& clip_path, const lib::Args& args);

// Runs the test on the clip at `clip_path` and gives the result object.
rt::Task<nlohmann::json> run_self_test(std::string clip_path);

// The replayed clip: 16 kHz samples handed to the live session at real-time pace.
struct ClipSource {
  std::vector<std::int16_t> samples;
  rt::MonoClock::time_point started;
  std::uint64_t handed = 0;
};
// The samples due since the previous call: 16 a millisecond since `started`, up to the end.
std::vector<std::int16_t> clip_samples_due(ClipSource& source);

// The samples of a PCM16 WAV file, interleaved as stored.
struct WavClip {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::vector<std::int16_t> samples;
};
// Reads a RIFF/WAVE container of integer PCM, 16 bits per sample; none for anything else.
std::optional<WavClip> read_wav(std::string_view bytes);

// The written form of a result: two-space indentation, the members of every object in
// ascending byte order of their keys.
std::string written_form(const nlohmann::json& result);

// The one compact line written when the token file cannot be read.
std::string token_file_failure(std::string_view why);

}  // namespace tolvi::selftest
