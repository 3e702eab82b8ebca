#include "dictation/level.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/call_trace.h"
#include "dictation/hold.h"
#include "dictation/pill.h"
#include "dictation/state_events.h"
#include "dictation/links.h"
#include "util/log.h"

namespace tolvi::dictation {

using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 16ms;
constexpr std::uint32_t kReconcileEvery = 9;
constexpr std::int64_t kCeilingSeconds = 300;
constexpr std::int64_t kStuckHoldSeconds = 15;
constexpr std::int64_t kStuckSilenceSeconds = 10;
constexpr std::size_t kBandSamples = 512;
constexpr std::size_t kFewestBandSamples = 64;
constexpr float kVoiceFloor = 125.0f / 16384.0f;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

std::int64_t whole_seconds(rt::MonoClock::duration d) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

struct LevelState {
  shell::App* app = nullptr;
  std::uint64_t hold = 0;
  std::shared_ptr<Recorder> recorder;
  std::uint32_t ticks = 0;
  float loudest = 0.0f;
  bool voice_heard = false;
  std::optional<rt::MonoClock::time_point> last_voice;
  rt::MonoClock::duration longest_pause{0};
};

void reconcile_keys(std::uint64_t hold_age_s) {
  if (auto reconcile = engine_links().reconcile_keys) reconcile(hold_age_s);
}

bool chord_held() {
  auto held = engine_links().modifier_chord_held;
  return held && held();
}

std::optional<float> finite(float v) {
  return std::isfinite(v) ? std::optional<float>(v) : std::nullopt;
}

void level_thread(LevelState st) {
  for (;;) {
    rt::sleep_for(kTick);
    ++st.ticks;
    const bool ninth = st.ticks % kReconcileEvery == 0;

    std::optional<rt::MonoClock::time_point> started;
    {
      SessionGuard slot = lock_session();
      if (slot->has_value() && (*slot)->hold == st.hold) started = (*slot)->started;
    }
    if (ninth) reconcile_keys(started ? static_cast<std::uint64_t>(whole_seconds(rt::mono_now() - *started)) : 0);
    if (!started) {
      util::log("[dictation] voice: longest pause {} ms in this hold",
                std::chrono::duration_cast<std::chrono::milliseconds>(st.longest_pause).count());
      return;
    }
    if (whole_seconds(rt::mono_now() - *started) >= kCeilingSeconds) {
      util::log("[dictation] the five-minute ceiling: stopping");
      call_trace::note("stop_dictation:ceiling");
      stop_dictation(st.app, false);
      return;
    }

    const float level = st.recorder->level();
    const float peak = st.recorder->peak();
    const auto now = rt::mono_now();
    if (std::isnan(st.loudest)) st.loudest = level;
    st.loudest = std::max(st.loudest, level);
    if (!std::isnan(level) && level >= std::max(0.06f * st.loudest, kVoiceFloor)) {
      if (st.last_voice && now > *st.last_voice) {
        st.longest_pause = std::max(st.longest_pause, now - *st.last_voice);
      }
      st.last_voice = now;
      st.voice_heard = true;
    }

    if (ninth && !HANDS_FREE.load() && st.voice_heard && st.last_voice &&
        whole_seconds(now - *started) >= kStuckHoldSeconds &&
        whole_seconds(now - *st.last_voice) >= kStuckSilenceSeconds && chord_held()) {
      util::log(
          "[dictation] the key still reads as held, but nothing was said for {} s: ending the "
          "hold as let go; recent keys: ",
          whole_seconds(now - *st.last_voice));
      call_trace::note("stop_dictation:stuck");
      stop_dictation(st.app, false);
      return;
    }

    const float rms = map_level(level);
    const float top = map_level(peak);
    nlohmann::json payload = {{"rms", nullptr}, {"peak", nullptr}};
    if (auto v = finite(rms)) payload["rms"] = *v;
    if (auto v = finite(top)) payload["peak"] = *v;
    call_trace::note("level:" + payload.dump());
    emit_event(st.app, "dictation://level", std::move(payload));

    if (PILL_PAGE_READY.load()) {
      const std::uint32_t rate = st.recorder->rate();
      const std::vector<float> last = st.recorder->copy_last(kBandSamples);
      std::string script = level_script(rms, top, level_bands(last, rate));
      call_trace::note("pill_eval:" + script);
      eval_in_pill(st.app, std::move(script));
    }
  }
}

}  // namespace

float map_level(float x) {
  if (x <= 0.0f) return 0.0f;
  const float v = (20.0f * std::log10(x) + 50.0f) / 44.0f;
  if (std::isnan(v)) return v;
  return std::clamp(v, 0.0f, 1.0f);
}

float band_frequency(std::size_t i, std::uint32_t rate) {
  const float top = std::min(static_cast<float>(rate) * 0.5f - 1.0f, 6000.0f);
  return 80.0f * std::pow(top / 80.0f, (static_cast<float>(i) + 0.5f) / 24.0f);
}

std::array<float, kLevelBands> level_bands(std::span<const float> samples, std::uint32_t rate) {
  std::array<float, kLevelBands> bands{};
  if (rate == 0 || samples.size() < kFewestBandSamples) return bands;
  const std::size_t n = samples.size();
  const float nf = static_cast<float>(n);
  std::vector<float> windowed(n);
  for (std::size_t j = 0; j < n; ++j) {
    const float w = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(j) / nf);
    windowed[j] = w * samples[j];
  }
  const float r = static_cast<float>(rate);
  for (std::size_t i = 0; i < kLevelBands; ++i) {
    const float coeff = 2.0f * std::cos(kTwoPi * band_frequency(i, rate) / r);
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (float x : windowed) {
      const float s = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    const float magnitude =
        std::sqrt(std::max(0.0f, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / (nf / 4.0f);
    bands[i] = magnitude > 0.0f ? map_level(magnitude) : 0.0f;
  }
  return bands;
}

std::string level_script(float level, float peak, const std::array<float, kLevelBands>& bands) {
  // The page cannot take NaN; a value that is not finite is drawn as silence.
  const auto clean = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  std::string list;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    if (i) list += ',';
    list += fmt::format("{:.2f}", clean(bands[i]));
  }
  return fmt::format("window.brovLevel&&window.brovLevel({:.3f},{:.3f},[{}])", clean(level),
                     clean(peak), list);
}

void spawn_level_thread(shell::App* app, std::shared_ptr<Recorder> recorder, std::uint64_t hold) {
  LevelState st;
  st.app = app;
  st.hold = hold;
  st.recorder = std::move(recorder);
  std::thread(level_thread, std::move(st)).detach();
}

}  // namespace tolvi::dictation
