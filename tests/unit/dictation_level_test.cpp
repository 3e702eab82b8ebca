// The level meter's mapping and frequency bands, the release classification and the action
// runner's payloads: pure functions, checked against known answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "dictation/hold.h"
#include "dictation/level.h"
#include "hotkeys/action_runner.h"

namespace dictation = tolvi::dictation;
namespace hotkeys = tolvi::hotkeys;

namespace {

TEST(LevelMapping, Table) {
  struct Case {
    float in;
    float want;
  };
  const Case cases[] = {
      {0.0f, 0.0f},   {-1.0f, 0.0f},  {0.001f, 0.0f},           {0.00316228f, 0.0f},
      {1.0f, 1.0f},   {2.0f, 1.0f},   {0.1f, 30.0f / 44.0f},    {0.01f, 10.0f / 44.0f},
      {0.5f, (20.0f * std::log10(0.5f) + 50.0f) / 44.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_NEAR(dictation::map_level(c.in), c.want, 1e-5);
  }
  EXPECT_TRUE(std::isnan(dictation::map_level(std::nanf(""))));
}

std::vector<float> sine(float hz, std::uint32_t rate, std::size_t n, float amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(i) /
                                static_cast<float>(rate));
  }
  return v;
}

TEST(LevelBands, TopOfTheScaleAndBandCentres) {
  EXPECT_NEAR(dictation::band_frequency(0, 16000), 80.0f * std::pow(75.0f, 0.5f / 24), 1e-2);
  EXPECT_NEAR(dictation::band_frequency(23, 48000), 80.0f * std::pow(75.0f, 23.5f / 24), 0.5);
  EXPECT_NEAR(dictation::band_frequency(23, 8000), 80.0f * std::pow(3999.0f / 80, 23.5f / 24),
              0.5);
}

TEST(LevelBands, ASinePeaksInItsBand) {
  for (std::uint32_t rate : {16000u, 44100u, 48000u}) {
    for (std::size_t band : {4u, 12u, 20u}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, band " << band);
      const float hz = dictation::band_frequency(band, rate);
      const auto bands = dictation::level_bands(sine(hz, rate, 512, 0.5f), rate);
      std::size_t loudest = 0;
      for (std::size_t i = 1; i < bands.size(); ++i)
        if (bands[i] > bands[loudest]) loudest = i;
      EXPECT_EQ(loudest, band);
      // A Hann-windowed full-scale-ish sine maps near the top.
      EXPECT_GT(bands[band], 0.8f);
    }
  }
}

TEST(LevelBands, TooFewSamplesOrNoRateGiveZeros) {
  const auto s = sine(440, 16000, 63, 0.5f);
  for (float b : dictation::level_bands(s, 16000)) EXPECT_EQ(b, 0.0f);
  for (float b : dictation::level_bands(sine(440, 16000, 512, 0.5f), 0)) EXPECT_EQ(b, 0.0f);
  for (float b : dictation::level_bands(std::vector<float>(512, 0.0f), 16000)) EXPECT_EQ(b, 0.0f);
}

TEST(LevelBands, ScriptWritesThreeAndTwoDecimals) {
  std::array<float, dictation::kLevelBands> bands{};
  bands[0] = 0.123f;
  bands[1] = 0.345f;
  bands[23] = std::nanf("");
  const std::string s = dictation::level_script(0.5124f, 0.7339f, bands);
  EXPECT_EQ(s,
            "window.brovLevel&&window.brovLevel(0.512,0.734,[0.12,0.34,0.00,0.00,0.00,0.00,0.00,"
            "0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,"
            "0.00])");
}

// Frames of 320 samples: `loud` frames alternating +-1000, the rest alternating +-1.
std::vector<std::int16_t> frames_clip(std::size_t loud, std::size_t total) {
  std::vector<std::int16_t> v;
  for (std::size_t f = 0; f < total; ++f) {
    const std::int16_t a = f < loud ? 1000 : 1;
    for (std::size_t i = 0; i < 320; ++i) v.push_back(static_cast<std::int16_t>(i % 2 ? a : -a));
  }
  return v;
}

TEST(QuietHoldRule, Table) {
  using K = dictation::ReleaseKind;
  std::vector<std::int16_t> p2p2(16000, 0);
  p2p2[5] = 2;
  std::vector<std::int16_t> p2p3(16000, 0);
  p2p3[5] = 2;
  p2p3[9] = -1;
  struct Case {
    const char* name;
    std::vector<std::int16_t> clip;
    std::uint64_t held;
    bool words;
    K want;
  };
  const Case cases[] = {
      {"399 ms of speech", frames_clip(50, 100), 399, false, K::Quiet},
      {"400 ms of speech", frames_clip(50, 100), 400, false, K::Speech},
      {"399 ms with live words", frames_clip(50, 100), 399, true, K::Quiet},
      {"empty clip", {}, 1000, false, K::Silence},
      {"peak-to-peak 2", p2p2, 1000, false, K::Silence},
      {"peak-to-peak 2 with live words", p2p2, 1000, true, K::Silence},
      {"peak-to-peak 3 goes on to the frames", p2p3, 1000, false, K::Quiet},
      {"peak-to-peak 3 with live words", p2p3, 1000, true, K::Speech},
      {"7 voiced frames", frames_clip(7, 100), 2000, false, K::Quiet},
      {"8 voiced frames", frames_clip(8, 100), 2000, false, K::Speech},
      {"7 voiced frames with live words", frames_clip(7, 100), 2000, true, K::Speech},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dictation::classify_release(c.clip, c.held, c.words), c.want);
  }
}

TEST(ActionRunner, FiredPayloads) {
  using hotkeys::Action;
  using hotkeys::AskGesture;
  using hotkeys::HoldKey;
  struct Case {
    Action action;
    const char* want;
  };
  const Case cases[] = {
      {Action::dictate_start(), R"({"action":"dictate","gesture":"hold"})"},
      {Action::dictate_stop(), R"({"action":"dictate","gesture":"stop"})"},
      {Action::dictate_cancel(), R"({"action":"dictate","gesture":"cancel"})"},
      {Action::dictate_lock(), R"({"action":"dictate","gesture":"lock"})"},
      {Action::ask(AskGesture::Hold), R"({"action":"ask","gesture":"hold"})"},
      {Action::ask(AskGesture::Tap), R"({"action":"ask","gesture":"tap"})"},
      {Action::ask(AskGesture::Release), R"({"action":"ask","gesture":"release"})"},
      {Action::draw(), R"({"action":"draw","gesture":"tap"})"},
  };
  for (const auto& c : cases) {
    auto p = hotkeys::fired_payload(c.action);
    ASSERT_TRUE(p.has_value()) << c.want;
    EXPECT_EQ(p->dump(), c.want);
  }
  for (HoldKey k : hotkeys::kHoldKeys) {
    EXPECT_FALSE(hotkeys::fired_payload(Action::ready(k)).has_value());
    EXPECT_FALSE(hotkeys::fired_payload(Action::retract(k)).has_value());
  }
}

}  // namespace
