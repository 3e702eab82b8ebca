#pragma once
// The fixed conversions a hold's sound goes through on its way to the service: device-rate floats
// to 16 kHz, floats to 16-bit PCM, 20 ms RMS frames, the speech trim and the WAV clip. All pure:
// inputs by reference, a new value out (the trim gives a part of its input).

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tolvi::dictation {

// The service's sample rate and the analysis frame (20 ms at that rate).
inline constexpr std::uint32_t kClipRate = 16000;
inline constexpr std::size_t kFrameSamples = 320;

// Mono floats at `rate` Hz to 16 kHz: box averages when going down, linear interpolation going
// up. A rate of 16000 or 0, or no samples, gives a copy.
std::vector<float> resample_16k(std::span<const float> samples, std::uint32_t rate);

// Output samples [first, end) of resample_16k over a recording of `total` samples at `rate`
// (neither 0 nor 16000), of which `window` holds those from `window_at` on; the window must
// cover every input those outputs read. Lets a growing recording be resampled piece by piece
// with the same result as one pass.
std::vector<float> resample_16k_part(std::span<const float> window, std::uint64_t window_at,
                                     std::uint64_t total, std::uint32_t rate,
                                     std::uint64_t first, std::uint64_t end);

// x × 32768 rounded half away from zero, clamped to the 16-bit range; NaN gives 0.
std::vector<std::int16_t> pcm16_from_f32(std::span<const float> samples);

// s / 32768.
std::vector<float> f32_from_pcm16(std::span<const std::int16_t> samples);

// One RMS value per frame of `frame` samples, the last frame shorter when the count is not a
// multiple. No samples, or a frame size of 0, give no frames.
std::vector<double> frame_rms(std::span<const std::int16_t> samples, std::size_t frame);

// The voicing threshold over RMS frames: four times the 10th-percentile frame, kept between
// `low` and 500. `low` is 64 for the trim and 120 for the quiet-hold test. No frames give `low`.
double frame_threshold(std::span<const double> frames, double low);

// The voiced part of a 16 kHz clip with 300 ms before and 400 ms after it; a voiced part shorter
// than 1.5 s keeps the whole clip from its first non-zero sample. Nothing voiced: empty.
std::span<const std::int16_t> trim_to_speech(std::span<const std::int16_t> samples);

// A 16 kHz mono 16-bit WAV file: the 44-byte header, then the samples little-endian.
std::vector<std::uint8_t> wav_file(std::span<const std::int16_t> samples);

}  // namespace tolvi::dictation

namespace tolvi::dictation_live {

// One piece of the server's live words.
struct Segment {
  std::string text;
  bool final = false;
};

// Two bytes per sample, low byte first: the live socket's binary frames.
std::vector<std::uint8_t> pcm16_le_bytes(std::span<const std::int16_t> samples);

// The commit positions strictly after `resend`, in their recorded order.
std::vector<std::uint64_t> pause_cut_points(std::span<const std::uint64_t> positions,
                                            std::uint64_t resend);

// The texts of the leading final segments, each replaced by its polished text when there is one.
std::vector<std::string> final_segment_texts(
    std::span<const Segment> segments, const std::map<std::uint64_t, std::string>& polished);

}  // namespace tolvi::dictation_live
