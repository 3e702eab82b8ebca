// A hold's start on a file-plugin microphone (from the start call until the hold is open, the
// microphone having delivered its first sound), and one level tick's bands.

#include <benchmark/benchmark.h>
#include <alsa/asoundlib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dictation/hold.h"
#include "dictation/level.h"
#include "util/log.h"

namespace dictation = tolvi::dictation;

namespace {

// A throw-away HOME whose default microphone reads a raw file of loud samples over `null`.
void file_microphone() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/tolvi-hold-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::vector<std::int16_t> raw(96000, 3000);
    std::ofstream(dir + "/mic.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()),
               static_cast<std::streamsize>(raw.size() * 2));
    std::ofstream(dir + "/.asoundrc")
        << "pcm.!default { type file slave.pcm { type linear slave { pcm \"null\" format S16_LE } }"
           " file \"/dev/null\" infile \"" << dir << "/mic.raw\" format \"raw\" }\n";
    return dir;
  }();
  ::setenv("HOME", home.c_str(), 1);
  snd_config_update_free_global();
}

// Each start is timed on its own; the figures are the p50 and p99 counters (ms).
void BM_KeyDownToMicrophoneOpen(benchmark::State& state) {
  file_microphone();
  tolvi::util::set_log_sink([](std::string_view) {});
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    dictation::start_dictation(nullptr, true);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count());
    state.PauseTiming();
    if (!dictation::lock_session()->has_value()) state.SkipWithError("the microphone did not open");
    dictation::stop_dictation(nullptr, true);
    dictation::lock_recent_starts()->clear();
    state.ResumeTiming();
  }
  tolvi::util::set_log_sink({});
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_KeyDownToMicrophoneOpen)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_LevelTickBands(benchmark::State& state) {
  std::vector<float> x(512);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  for (auto _ : state) {
    auto bands = dictation::level_bands(x, 48000);
    benchmark::DoNotOptimize(dictation::level_script(0.5f, 0.7f, bands));
  }
}
BENCHMARK(BM_LevelTickBands)->Unit(benchmark::kMicrosecond);

}  // namespace
