// What a release costs on the caller's thread: a five-minute 48 kHz hold resampled to 16 kHz,
// turned into 16-bit samples and trimmed to its speech.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dictation/clip.h"

namespace dictation = tolvi::dictation;

namespace {

// Speech-like bursts (a 220 Hz tone in 2 s on / 1 s off) over faint noise.
std::vector<float> five_minute_hold() {
  std::vector<float> x(48000u * 300);
  std::uint32_t state = 1;
  for (std::size_t i = 0; i < x.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const float noise = static_cast<float>(static_cast<std::int32_t>(state)) / 2147483648.0f;
    const bool on = (i / 48000) % 3 != 2;
    x[i] = 0.001f * noise + (on ? 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * i / 48000) : 0.0f);
  }
  return x;
}

void BM_ReleaseOfFiveMinutesAt48k(benchmark::State& state) {
  const std::vector<float> hold = five_minute_hold();
  for (auto _ : state) {
    const auto pcm = dictation::pcm16_from_f32(dictation::resample_16k(hold, 48000));
    const auto speech = dictation::trim_to_speech(pcm);
    benchmark::DoNotOptimize(speech.data());
  }
}
BENCHMARK(BM_ReleaseOfFiveMinutesAt48k)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The three steps alone, to see which one a change moves.
void BM_Resample48kFiveMinutes(benchmark::State& state) {
  const std::vector<float> hold = five_minute_hold();
  for (auto _ : state) benchmark::DoNotOptimize(dictation::resample_16k(hold, 48000).data());
}
BENCHMARK(BM_Resample48kFiveMinutes)->Unit(benchmark::kMillisecond);

void BM_Pcm16FiveMinutesAt16k(benchmark::State& state) {
  const std::vector<float> clip = dictation::resample_16k(five_minute_hold(), 48000);
  for (auto _ : state) benchmark::DoNotOptimize(dictation::pcm16_from_f32(clip).data());
}
BENCHMARK(BM_Pcm16FiveMinutesAt16k)->Unit(benchmark::kMillisecond);

void BM_TrimFiveMinutesAt16k(benchmark::State& state) {
  const auto pcm = dictation::pcm16_from_f32(dictation::resample_16k(five_minute_hold(), 48000));
  for (auto _ : state) benchmark::DoNotOptimize(dictation::trim_to_speech(pcm).data());
}
BENCHMARK(BM_TrimFiveMinutesAt16k)->Unit(benchmark::kMillisecond);

}  // namespace
