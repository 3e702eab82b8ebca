#include "dictation/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "dictation/clip.h"

namespace dictation = tolvi::dictation;

namespace {

TEST(MixToMono, MeansOfWholeFrames) {
  struct Case {
    std::vector<float> in;
    std::uint32_t channels;
    std::vector<float> want;
  };
  const Case cases[] = {
      {{1, 3, -1, 1}, 2, {2, 0}},
      {{1, 3, -1, 1, 5}, 2, {2, 0}},  // the odd sample is dropped
      {{1, 2, 3, 4, 5, 6}, 3, {2, 5}},
      {{0.5f, -0.25f}, 1, {0.5f, -0.25f}},
      {{7}, 2, {}},
      {{1, 2}, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dictation::mix_to_mono(c.in, c.channels), c.want);
  }
}

TEST(OnInputSamples, LevelPeakAndAppend) {
  dictation::Recorder rec;
  dictation::on_input_samples(rec, 2, std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f, 0.9f});
  EXPECT_FLOAT_EQ(rec.level(), 0.5f);
  EXPECT_FLOAT_EQ(rec.peak(), 0.5f);
  EXPECT_EQ(rec.copy_all(), (std::vector<float>{0.5f, -0.5f}));

  // A chunk that mixes to nothing leaves level, peak and samples as they were.
  dictation::on_input_samples(rec, 2, std::vector<float>{0.9f});
  EXPECT_FLOAT_EQ(rec.level(), 0.5f);
  EXPECT_EQ(rec.size(), 2u);

  dictation::on_input_samples(rec, 1, std::vector<float>{0.0f, -0.8f, 0.6f, 0.0f});
  EXPECT_FLOAT_EQ(rec.level(), 0.5f);
  EXPECT_FLOAT_EQ(rec.peak(), 0.8f);
  EXPECT_EQ(rec.size(), 6u);
}

TEST(OnInputSamples, NaNIsKeptAndSkippedByThePeak) {
  dictation::Recorder rec;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  dictation::on_input_samples(rec, 1, std::vector<float>{nan, -0.25f});
  EXPECT_TRUE(std::isnan(rec.level()));
  EXPECT_FLOAT_EQ(rec.peak(), 0.25f);
  EXPECT_EQ(rec.size(), 2u);
  std::size_t from = 0;
  EXPECT_TRUE(rec.sound_since(from));
}

TEST(Recorder, SoundSinceScansOnlyNewSamples) {
  dictation::Recorder rec;
  std::size_t from = 0;
  EXPECT_FALSE(rec.sound_since(from));
  rec.append(std::vector<float>{0.0f, -0.0f, 0.0f});
  EXPECT_FALSE(rec.sound_since(from));
  EXPECT_EQ(from, 3u);
  rec.append(std::vector<float>{0.0f, 1e-30f});
  EXPECT_TRUE(rec.sound_since(from));
  EXPECT_FALSE(rec.sound_since(from));
}

TEST(Recorder, CopiesLastAndFrom) {
  dictation::Recorder rec;
  rec.append(std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(rec.copy_last(2), (std::vector<float>{3, 4}));
  EXPECT_EQ(rec.copy_last(9), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(rec.copy_from(3), (std::vector<float>{4}));
  EXPECT_TRUE(rec.copy_from(9).empty());
}

TEST(ClipSamples, RateZeroReadsAsOne) {
  dictation::Recorder rec;
  rec.append(std::vector<float>{0.25f});
  auto clip = dictation::clip_samples(rec);
  EXPECT_EQ(clip.rate, 1u);
  EXPECT_EQ(clip.samples, std::vector<float>{0.25f});
  rec.set_rate(44100);
  EXPECT_EQ(dictation::clip_samples(rec).rate, 44100u);
}

std::vector<float> noise(std::size_t n) {
  std::vector<float> x(n);
  std::uint32_t state = 12345;
  for (auto& v : x) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<std::int32_t>(state)) / 2147483648.0f * 0.9f;
  }
  return x;
}

// Pulled in pieces, a hold gives exactly the samples of one resample of the whole recording:
// nothing is lost or doubled where the pieces meet.
TEST(TakeNewSamples, PiecesJoinUpAsOneResample) {
  struct Case {
    std::uint32_t rate;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {48000, {1000, 1000, 1000, 1000, 7, 1, 1, 1}},
      {44100, {441, 500, 882, 13, 1, 2000}},
      {16000, {320, 1, 999}},
      {8000, {4, 1, 1, 100, 3}},
      {22050, {1, 1, 1, 1, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto rec = std::make_shared<dictation::Recorder>();
    rec->set_rate(c.rate);
    auto source = dictation::SampleSource::for_hold(rec);
    std::size_t total = 0;
    for (std::size_t n : c.chunks) total += n;
    const auto all = noise(total);
    std::vector<std::int16_t> pulled;
    std::size_t at = 0;
    for (std::size_t n : c.chunks) {
      rec->append(std::span<const float>(all).subspan(at, n));
      at += n;
      const auto piece = dictation::take_new_samples(source);
      pulled.insert(pulled.end(), piece.begin(), piece.end());
    }
    const auto whole = dictation::pcm16_from_f32(dictation::resample_16k(all, c.rate));
    // Upsampling holds back the outputs that still wait for the next input sample.
    ASSERT_LE(pulled.size(), whole.size());
    EXPECT_GE(pulled.size() + 16000 / c.rate, whole.size());
    EXPECT_TRUE(std::equal(pulled.begin(), pulled.end(), whole.begin()));
  }
}

TEST(TakeNewSamples, FirstPullsAt48kAndAnEmptySecondPull) {
  auto rec = std::make_shared<dictation::Recorder>();
  auto source = dictation::SampleSource::for_hold(rec);
  EXPECT_TRUE(source.take_new_samples().empty());  // no rate yet
  rec->set_rate(48000);
  rec->append(std::vector<float>(1000, 0.5f));
  EXPECT_EQ(source.take_new_samples(), std::vector<std::int16_t>(333, 16384));
  EXPECT_TRUE(source.take_new_samples().empty());
  rec->append(std::vector<float>(1000, 0.5f));
  EXPECT_EQ(source.take_new_samples().size(), 333u);
  rec->append(std::vector<float>(1000, 0.5f));
  EXPECT_EQ(source.take_new_samples().size(), 334u);  // the carried input sample completes a box
}

TEST(TakeNewSamples, FixedClipIsReleasedAtRealTime) {
  std::vector<std::int16_t> clip(16000);
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<std::int16_t>(i);
  const auto made = tolvi::rt::mono_now();
  auto source = dictation::SampleSource::for_clip(clip);
  std::vector<std::int16_t> got = source.take_new_samples();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tolvi::rt::mono_now() - made);
  EXPECT_LE(got.size(), static_cast<std::size_t>(ms.count() + 1) * 16);
  const auto until = tolvi::rt::mono_now() + std::chrono::seconds(5);
  while (got.size() < clip.size() && tolvi::rt::mono_now() < until) {
    const auto piece = source.take_new_samples();
    got.insert(got.end(), piece.begin(), piece.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, clip);
  EXPECT_TRUE(source.take_new_samples().empty());
}

}  // namespace
