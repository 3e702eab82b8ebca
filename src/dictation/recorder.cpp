#include "dictation/recorder.h"

#include <algorithm>
#include <cmath>

#include "dictation/clip.h"

namespace tolvi::dictation {

void Recorder::set_level_peak(float level, float peak) {
  level_.store(level, std::memory_order_relaxed);
  peak_.store(peak, std::memory_order_relaxed);
}

void Recorder::append(std::span<const float> mono) {
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), mono.begin(), mono.end());
}

std::size_t Recorder::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

std::vector<float> Recorder::copy_all() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

std::vector<float> Recorder::copy_from(std::size_t from) const {
  std::lock_guard lock(mutex_);
  const auto start = samples_.begin() + static_cast<std::ptrdiff_t>(std::min(from, samples_.size()));
  return {start, samples_.end()};
}

std::vector<float> Recorder::copy_last(std::size_t count) const {
  std::lock_guard lock(mutex_);
  const std::size_t take = std::min(count, samples_.size());
  return {samples_.end() - static_cast<std::ptrdiff_t>(take), samples_.end()};
}

bool Recorder::sound_since(std::size_t& from) const {
  std::lock_guard lock(mutex_);
  const auto start = samples_.begin() + static_cast<std::ptrdiff_t>(std::min(from, samples_.size()));
  from = samples_.size();
  // `!=` is true for NaN, which counts as sound.
  return std::any_of(start, samples_.end(), [](float x) { return x != 0.0f; });
}

std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint32_t channels) {
  if (channels == 0) return {};
  if (channels == 1) return {interleaved.begin(), interleaved.end()};
  const std::size_t frames = interleaved.size() / channels;
  std::vector<float> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    mono[f] = sum / static_cast<float>(channels);
  }
  return mono;
}

void on_input_samples(Recorder& recorder, std::uint32_t channels,
                      std::span<const float> interleaved) {
  const std::vector<float> mono = mix_to_mono(interleaved, channels);
  if (mono.empty()) return;
  float squares = 0.0f;
  float peak = 0.0f;
  for (float x : mono) {
    squares += x * x;
    peak = std::max(peak, std::fabs(x));
  }
  recorder.set_level_peak(std::sqrt(squares / static_cast<float>(mono.size())), peak);
  recorder.append(mono);
}

ClipSamples clip_samples(const Recorder& recorder) {
  ClipSamples clip;
  clip.samples = recorder.copy_all();
  clip.rate = std::max<std::uint32_t>(recorder.rate(), 1);
  return clip;
}

SampleSource SampleSource::for_hold(std::shared_ptr<const Recorder> recorder) {
  SampleSource source;
  source.recorder_ = std::move(recorder);
  return source;
}

SampleSource SampleSource::for_clip(std::vector<std::int16_t> clip) {
  SampleSource source;
  source.clip_ = std::move(clip);
  return source;
}

namespace {

// How many 16 kHz samples of a recording of `count` samples are final: they read no input
// beyond the last one captured, so more samples later cannot change them.
std::uint64_t final_outputs(std::uint64_t count, double ratio) {
  if (count == 0) return 0;
  const auto whole = static_cast<std::uint64_t>(std::floor(static_cast<double>(count) / ratio));
  if (ratio >= 1.0) return whole;  // a box never reaches past the samples it was cut from
  // Interpolation reads the input after its position; hold back the outputs that would clamp.
  const auto needs_next = [&](std::uint64_t i) {
    return static_cast<std::uint64_t>(std::floor(static_cast<double>(i) * ratio)) + 1 >= count;
  };
  std::uint64_t ready = whole;
  const auto guess = static_cast<std::uint64_t>(std::floor(static_cast<double>(count - 1) / ratio));
  ready = std::min(ready, guess + 1);
  while (ready > 0 && needs_next(ready - 1)) --ready;
  return ready;
}

}  // namespace

std::vector<std::int16_t> SampleSource::take_new_samples() {
  if (clip_) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::mono_now() - made_);
    const std::uint64_t released = static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0)) * 16;
    const std::uint64_t available = std::min<std::uint64_t>(clip_->size(), released);
    const std::uint64_t from = std::min(given_, available);
    given_ = available;
    return {clip_->begin() + static_cast<std::ptrdiff_t>(from),
            clip_->begin() + static_cast<std::ptrdiff_t>(available)};
  }
  const std::uint32_t rate = recorder_->rate();
  if (rate == 0) return {};  // nothing is captured before the rate is chosen
  const double ratio = static_cast<double>(rate) / kClipRate;
  // The first input sample the next output reads (a box start, or an interpolation's left end).
  const auto window_at = static_cast<std::uint64_t>(std::floor(static_cast<double>(given_) * ratio));
  std::vector<float> window = recorder_->copy_from(window_at);
  const std::uint64_t count = window_at + window.size();
  if (rate == kClipRate) {
    given_ = count;
    return pcm16_from_f32(window);
  }
  const std::uint64_t ready = final_outputs(count, ratio);
  if (ready <= given_) return {};
  const std::vector<float> part = resample_16k_part(window, window_at, count, rate, given_, ready);
  given_ = ready;
  return pcm16_from_f32(part);
}

std::vector<std::int16_t> take_new_samples(SampleSource& source) {
  return source.take_new_samples();
}

}  // namespace tolvi::dictation
