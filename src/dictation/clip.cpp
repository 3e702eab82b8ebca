#include "dictation/clip.h"

#include <algorithm>
#include <cmath>

namespace tolvi::dictation {
namespace {

// 300 ms before the first voiced frame, 400 ms after the last, 1.5 s for a long enough part.
constexpr std::size_t kLeadSamples = 4800;
constexpr std::size_t kTailSamples = 6400;
constexpr std::size_t kLongPartSamples = 24000;

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_text(std::vector<std::uint8_t>& out, const char (&text)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(text[i]));
}

}  // namespace

std::vector<float> resample_16k(std::span<const float> x, std::uint32_t rate) {
  const std::size_t n = x.size();
  if (rate == kClipRate || rate == 0 || n == 0) return {x.begin(), x.end()};
  const double ratio = static_cast<double>(rate) / kClipRate;
  const auto count = static_cast<std::uint64_t>(std::floor(static_cast<double>(n) / ratio));
  return resample_16k_part(x, 0, n, rate, 0, count);
}

std::vector<float> resample_16k_part(std::span<const float> window, std::uint64_t window_at,
                                     std::uint64_t total, std::uint32_t rate,
                                     std::uint64_t first, std::uint64_t end) {
  const double ratio = static_cast<double>(rate) / kClipRate;
  const std::uint64_t n = total;
  const auto x = [&](std::uint64_t i) { return window[i - window_at]; };
  std::vector<float> out(end > first ? end - first : 0);
  float* o = out.data();
  if (ratio > 1.0) {
    // Box averages; each box's end is the next box's position, so floor once per output.
    auto h = static_cast<std::uint64_t>(std::floor(static_cast<double>(first) * ratio));
    for (std::uint64_t i = first; i < end; ++i) {
      const auto next = static_cast<std::uint64_t>(std::floor(static_cast<double>(i + 1) * ratio));
      const std::uint64_t stop = std::min(std::max(next, h + 1), n);
      const std::uint64_t start = std::min(h, n - 1);
      float sum = 0.0f;
      for (std::uint64_t j = start; j < stop; ++j) sum += x(j);
      *o++ = sum / static_cast<float>(stop - start);
      h = next;
    }
    return out;
  }
  for (std::uint64_t i = first; i < end; ++i) {
    const double p = static_cast<double>(i) * ratio;
    const auto h = static_cast<std::uint64_t>(std::floor(p));
    const float a = x(std::min(h, n - 1));
    const float b = x(std::min(h + 1, n - 1));
    const auto f = static_cast<float>(p - static_cast<double>(h));
    *o++ = (b - a) * f + a;
  }
  return out;
}

std::vector<std::int16_t> pcm16_from_f32(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Half away from zero without a libm call: in double, v ± 0.5 is exact, and truncating it
    // rounds. Clamp before converting: an infinity or 1e30 has no integer value.
    const double v = static_cast<double>(samples[i]) * 32768.0;
    const double r = v + (v < 0 ? -0.5 : 0.5);
    std::int16_t s = 0;  // NaN fails every comparison below and stays 0
    if (r >= 32767.0) {
      s = 32767;
    } else if (r <= -32768.0) {
      s = -32768;
    } else if (r == r) {
      s = static_cast<std::int16_t>(static_cast<int>(r));
    }
    out[i] = s;
  }
  return out;
}

std::vector<float> f32_from_pcm16(std::span<const std::int16_t> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (std::int16_t s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
  return out;
}

std::vector<double> frame_rms(std::span<const std::int16_t> samples, std::size_t frame) {
  std::vector<double> out;
  if (frame == 0) return out;
  out.reserve((samples.size() + frame - 1) / frame);
  for (std::size_t at = 0; at < samples.size(); at += frame) {
    const std::size_t len = std::min(frame, samples.size() - at);
    double sum = 0.0;
    for (std::size_t j = at; j < at + len; ++j) {
      const double s = samples[j];
      sum += s * s;
    }
    out.push_back(std::sqrt(sum / static_cast<double>(len)));
  }
  return out;
}

double frame_threshold(std::span<const double> frames, double low) {
  if (frames.empty()) return low;
  std::vector<double> sorted(frames.begin(), frames.end());
  const std::size_t at = sorted.size() / 10;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
  return std::min(500.0, std::max(low, 4.0 * sorted[at]));
}

std::span<const std::int16_t> trim_to_speech(std::span<const std::int16_t> s) {
  const std::size_t n = s.size();
  if (n == 0) return {};
  const std::vector<double> frames = frame_rms(s, kFrameSamples);
  const double threshold = frame_threshold(frames, 64.0);
  const auto voiced = [&](double v) { return v > threshold; };
  const auto first = std::find_if(frames.begin(), frames.end(), voiced);
  if (first == frames.end()) return {};
  const auto last = std::find_if(frames.rbegin(), frames.rend(), voiced);
  const auto first_at = static_cast<std::size_t>(first - frames.begin()) * kFrameSamples;
  const auto last_end = static_cast<std::size_t>(frames.rend() - last) * kFrameSamples;
  const std::size_t start = first_at > kLeadSamples ? first_at - kLeadSamples : 0;
  const std::size_t end = std::min(last_end + kTailSamples, n);
  if (end - start >= kLongPartSamples) return s.subspan(start, end - start);
  const auto nonzero = std::find_if(s.begin(), s.end(), [](std::int16_t v) { return v != 0; });
  if (nonzero == s.end()) return s;
  return s.subspan(static_cast<std::size_t>(nonzero - s.begin()));
}

std::vector<std::uint8_t> wav_file(std::span<const std::int16_t> samples) {
  // 32-bit size fields: a five-minute hold is 9.6 MB, far from their limit.
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(44 + samples.size() * 2);
  put_text(out, "RIFF");
  put_u32(out, 36 + data_size);
  put_text(out, "WAVE");
  put_text(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, kClipRate);
  put_u32(out, kClipRate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  put_text(out, "data");
  put_u32(out, data_size);
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

}  // namespace tolvi::dictation

namespace tolvi::dictation_live {

std::vector<std::uint8_t> pcm16_le_bytes(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 2);
  for (std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::vector<std::uint64_t> pause_cut_points(std::span<const std::uint64_t> positions,
                                            std::uint64_t resend) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t p : positions) {
    if (p > resend) out.push_back(p);
  }
  return out;
}

std::vector<std::string> final_segment_texts(
    std::span<const Segment> segments, const std::map<std::uint64_t, std::string>& polished) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < segments.size() && segments[i].final; ++i) {
    const auto p = polished.find(i);
    out.push_back(p != polished.end() ? p->second : segments[i].text);
  }
  return out;
}

}  // namespace tolvi::dictation_live
