#include "dictation/clip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace dictation = tolvi::dictation;
namespace dictation_live = tolvi::dictation_live;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> ramp(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i);
  return x;
}

TEST(Resample16k, RatesAndLengths) {
  struct Case {
    std::uint32_t rate;
    std::size_t in;
    std::size_t out;
    std::vector<std::pair<std::size_t, float>> values;  // index, expected value over a ramp
  };
  const Case cases[] = {
      // ratio 3: each output the mean of three inputs
      {48000, 1000, 333, {{0, 1.0f}, {1, 4.0f}, {332, 997.0f}}},
      // ratio 2.75625: boxes of 2 or 3 inputs
      {44100, 441, 160, {{0, 0.5f}, {1, 3.0f}, {159, 439.0f}}},
      // ratio 2: the odd last input is dropped
      {32000, 5, 2, {{0, 0.5f}, {1, 2.5f}}},
      // upsampling: the last two interpolate against the clamped last input
      {8000, 4, 8, {{0, 0.0f}, {1, 0.5f}, {5, 2.5f}, {6, 3.0f}, {7, 3.0f}}},
      // one input at 11025 Hz: every output is that input
      {11025, 1, 1, {{0, 0.0f}}},
      // fewer inputs than one box: nothing
      {48000, 2, 0, {}},
      // a rate of 1 Hz: each input lasts a second
      {1, 2, 32000, {{0, 0.0f}, {8000, 0.5f}, {16000, 1.0f}, {31999, 1.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.in << " samples");
    const auto out = dictation::resample_16k(ramp(c.in), c.rate);
    ASSERT_EQ(out.size(), c.out);
    for (const auto& [i, v] : c.values) EXPECT_FLOAT_EQ(out[i], v) << "at " << i;
  }
}

TEST(Resample16k, CopiesWhenNothingToDo) {
  const std::vector<float> x = {0.25f, kNaN, -1.0f};
  for (std::uint32_t rate : {16000u, 0u}) {
    const auto out = dictation::resample_16k(x, rate);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_EQ(out[2], -1.0f);
  }
  EXPECT_TRUE(dictation::resample_16k({}, 48000).empty());
  EXPECT_TRUE(dictation::resample_16k({}, 8000).empty());
}

TEST(Resample16k, NaNStaysInItsOwnBoxAndBecomesZeroPcm) {
  std::vector<float> x(9, 0.5f);
  x[4] = kNaN;
  const auto pcm = dictation::pcm16_from_f32(dictation::resample_16k(x, 48000));
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{16384, 0, 16384}));
}

TEST(Pcm16FromF32, RoundsClampsAndZeroesNaN) {
  const std::pair<float, std::int16_t> cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32768},
      {0.5f / 32768, 1},
      {-0.5f / 32768, -1},
      {0.49f / 32768, 0},
      {1.5f / 32768, 2},
      {-2.5f / 32768, -3},
      {0.5f, 16384},
      {32767.0f / 32768, 32767},
      {2.0f, 32767},
      {-2.0f, -32768},
      {1e30f, 32767},
      {-1e30f, -32768},
      {kInf, 32767},
      {-kInf, -32768},
      {kNaN, 0},
  };
  for (const auto& [x, want] : cases) {
    SCOPED_TRACE(x);
    EXPECT_EQ(dictation::pcm16_from_f32(std::vector<float>{x}), std::vector<std::int16_t>{want});
  }
  EXPECT_TRUE(dictation::pcm16_from_f32({}).empty());
}

TEST(F32FromPcm16, DividesBy32768AndRoundTrips) {
  const std::vector<std::int16_t> pcm = {-32768, -1, 0, 1, 16384, 32767};
  const auto f = dictation::f32_from_pcm16(pcm);
  EXPECT_EQ(f, (std::vector<float>{-1.0f, -1.0f / 32768, 0.0f, 1.0f / 32768, 0.5f,
                                   32767.0f / 32768}));
  EXPECT_EQ(dictation::pcm16_from_f32(f), pcm);
  EXPECT_TRUE(dictation::f32_from_pcm16({}).empty());
}

TEST(FrameRms, FramesAndShortLastFrame) {
  struct Case {
    std::vector<std::int16_t> samples;
    std::size_t frame;
    std::vector<double> want;
  };
  std::vector<std::int16_t> s319(319, 100);
  std::vector<std::int16_t> s321(321, 100);
  s321[320] = -7;
  const Case cases[] = {
      {{}, 320, {}},
      {s319, 320, {100.0}},
      {s321, 320, {100.0, 7.0}},
      {{3, 4, -32768}, 2, {std::sqrt(12.5), 32768.0}},
      {{1, 2, 3}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples.size() << " samples, frames of " << c.frame);
    const auto got = dictation::frame_rms(c.samples, c.frame);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]);
  }
}

TEST(FrameThreshold, FourTimesTheTenthPercentileBetweenLowAnd500) {
  EXPECT_EQ(dictation::frame_threshold(std::vector<double>{}, 64), 64);
  EXPECT_EQ(dictation::frame_threshold(std::vector<double>{0, 0, 0}, 64), 64);
  EXPECT_EQ(dictation::frame_threshold(std::vector<double>{0, 0, 0}, 120), 120);
  // ten frames: index 1 of the sorted values
  EXPECT_EQ(dictation::frame_threshold(
                std::vector<double>{90, 10, 50, 30, 20, 80, 70, 60, 40, 100}, 64), 80);
  EXPECT_EQ(dictation::frame_threshold(std::vector<double>{300, 300, 300}, 64), 500);
}

// A 16 kHz clip of `seconds` with the frames [first, last] set to a loud square wave over a
// background of `noise` amplitude.
std::vector<std::int16_t> clip(double seconds, std::size_t first, std::size_t last,
                               std::int16_t noise = 0, std::int16_t loud = 2000) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t frame = i / 320;
    const std::int16_t a = frame >= first && frame <= last ? loud : noise;
    s[i] = static_cast<std::int16_t>(i % 2 ? a : -a);
  }
  return s;
}

TEST(TrimToSpeech, CutsOrKeepsByTheVoicedSpan) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    std::size_t start;
    std::size_t length;
  };
  auto with_click = clip(3, 50, 84);
  with_click[100] = 5;  // a quiet first sample that a short part keeps
  const Case cases[] = {
      {"empty", {}, 0, 0},
      {"all zero", std::vector<std::int16_t>(16000, 0), 0, 0},
      {"quiet noise only", clip(1, 1000, 1000, 60), 0, 0},
      // voiced 16000..30400 with margins: 11200..36800 (1.6 s): cut
      {"1.6 s span", clip(3, 50, 94), 11200, 25600},
      // exactly 1.5 s with margins: cut
      {"1.5 s span", clip(3, 50, 89), 11200, 24000},
      // 1.4 s with margins: the whole clip from its first non-zero sample
      {"1.4 s span", with_click, 100, 48000 - 100},
      {"1.4 s span starts at the voice", clip(3, 50, 84), 16000, 32000},
      // the lead margin stops at the start, the tail margin at the end
      {"voiced from the start", clip(2, 0, 99), 0, 32000},
      {"voiced to the end", clip(2, 30, 99), 4800, 32000 - 4800},
      // loud steady noise caps the threshold at 500: noise of 300 is not speech, 2000 is
      {"threshold capped at 500", clip(4, 60, 160, 300), 60 * 320 - 4800,
       161 * 320 + 6400 - (60 * 320 - 4800)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = dictation::trim_to_speech(c.samples);
    EXPECT_EQ(got.size(), c.length);
    if (!got.empty()) {
      EXPECT_EQ(got.data(), c.samples.data() + c.start);
    }
  }
}

TEST(WavFile, KnownAnswer) {
  const std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768};
  const std::vector<std::uint8_t> want = {
      'R', 'I', 'F', 'F', 46, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0,
      2, 0, 16, 0, 'd', 'a', 't', 'a', 10, 0, 0, 0,
      0x00, 0x00, 0x01, 0x00, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x80};
  EXPECT_EQ(dictation::wav_file(samples), want);
}

TEST(WavFile, EmptyClipIsTheHeaderAlone) {
  const auto wav = dictation::wav_file({});
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(wav[4], 36);
  EXPECT_EQ(std::vector<std::uint8_t>(wav.begin() + 40, wav.end()),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(WavFile, SizesOfAFiveMinuteClip) {
  const std::vector<std::int16_t> samples(4'800'000, 0);
  const auto wav = dictation::wav_file(samples);
  ASSERT_EQ(wav.size(), 44u + 9'600'000u);
  const auto u32 = [&](std::size_t at) {
    return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 | static_cast<std::uint32_t>(wav[at + 3]) << 24;
  };
  EXPECT_EQ(u32(4), 9'600'036u);
  EXPECT_EQ(u32(40), 9'600'000u);
}

TEST(Pcm16LeBytes, LowByteFirst) {
  EXPECT_EQ(dictation_live::pcm16_le_bytes(std::vector<std::int16_t>{1, -2, 0x1234, -32768}),
            (std::vector<std::uint8_t>{0x01, 0x00, 0xfe, 0xff, 0x34, 0x12, 0x00, 0x80}));
  EXPECT_TRUE(dictation_live::pcm16_le_bytes({}).empty());
}

TEST(PauseCutPoints, KeepsThoseAfterTheResendPositionInOrder) {
  struct Case {
    std::vector<std::uint64_t> positions;
    std::uint64_t resend;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {{3200, 6400, 9600}, 6400, {9600}},
      {{3200, 6400, 9600}, 0, {3200, 6400, 9600}},
      {{3200, 6400, 9600}, 9600, {}},
      {{9600, 3200, 12800}, 5000, {9600, 12800}},
      {{}, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dictation_live::pause_cut_points(c.positions, c.resend), c.want);
  }
}

TEST(FinalSegmentTexts, LeadingFinalSegmentsWithPolishedTexts) {
  using Seg = dictation_live::Segment;
  struct Case {
    const char* name;
    std::vector<Seg> segments;
    std::map<std::uint64_t, std::string> polished;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"stops at the first draft",
       {{"one", true}, {"two", true}, {"three", false}, {"four", true}},
       {},
       {"one", "two"}},
      {"polished text replaces, past the draft ignored",
       {{"one", true}, {"two", true}, {"three", false}, {"four", true}},
       {{1, "Two."}, {3, "Four."}},
       {"one", "Two."}},
      {"draft first", {{"one", false}, {"two", true}}, {{0, "One."}}, {}},
      {"none", {}, {{0, "One."}}, {}},
      {"empty polished text still replaces", {{"one", true}}, {{0, ""}}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dictation_live::final_segment_texts(c.segments, c.polished), c.want);
  }
}

}  // namespace
