#pragma once
// A hold's capture buffer: every mono sample at the device rate, kept for the whole hold, and the
// level and peak of the latest chunk. The capture callback appends; readers copy what they need.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "rt/clock.h"

namespace tolvi::dictation {

class Recorder {
 public:
  // The device rate in Hz; 0 until the microphone has chosen its configuration.
  std::uint32_t rate() const { return rate_.load(std::memory_order_acquire); }
  void set_rate(std::uint32_t rate) { rate_.store(rate, std::memory_order_release); }
  // RMS and largest absolute sample of the latest chunk. Separate cells: a reader may see the
  // level of one chunk with the peak of the next.
  float level() const { return level_.load(std::memory_order_relaxed); }
  float peak() const { return peak_.load(std::memory_order_relaxed); }
  void set_level_peak(float level, float peak);

  void append(std::span<const float> mono);
  std::size_t size() const;
  std::vector<float> copy_all() const;
  // The samples from `from` (clamped to the count) to the end.
  std::vector<float> copy_from(std::size_t from) const;
  // The last `count` samples, or all when fewer.
  std::vector<float> copy_last(std::size_t count) const;
  // Whether any sample from `from` on is not exactly 0.0 (NaN counts as sound); `from` moves to
  // the end so that the next look scans only what came since.
  bool sound_since(std::size_t& from) const;

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::atomic<std::uint32_t> rate_{0};
  std::atomic<float> level_{0.0f};
  std::atomic<float> peak_{0.0f};
};

// Interleaved frames to their per-frame means; an incomplete trailing frame is dropped. One
// channel is kept as it is; no channels give nothing.
std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint32_t channels);

// The common part of every capture chunk: mono mix, level and peak, append.
void on_input_samples(Recorder& recorder, std::uint32_t channels,
                      std::span<const float> interleaved);

struct ClipSamples {
  std::vector<float> samples;
  std::uint32_t rate = 1;  // never 0
};
// Everything captured so far with its rate (1 in place of 0).
ClipSamples clip_samples(const Recorder& recorder);

// What a live session pulls: the 16 kHz PCM16 samples that became available since its last pull,
// either from a hold's Recorder or from a fixed 16 kHz clip released at real time.
class SampleSource {
 public:
  static SampleSource for_hold(std::shared_ptr<const Recorder> recorder);
  static SampleSource for_clip(std::vector<std::int16_t> clip);

  std::vector<std::int16_t> take_new_samples();

 private:
  std::optional<std::vector<std::int16_t>> clip_;
  rt::MonoClock::time_point made_ = rt::mono_now();
  std::shared_ptr<const Recorder> recorder_;
  // Clip: samples given. Hold: 16 kHz samples given; the resampling runs over the whole
  // recording, so the pieces join up exactly as one resample of the lot would.
  std::uint64_t given_ = 0;
};

// The pull_samples callable of a live session's hold link.
std::vector<std::int16_t> take_new_samples(SampleSource& source);

}  // namespace tolvi::dictation
