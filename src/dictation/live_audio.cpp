#include "dictation/live_audio.h"

namespace tolvi::dictation_live {

std::string pcm16_le_bytes(const std::int16_t* samples, std::size_t count) {
  std::string out;
  out.resize(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    auto u = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<char>(u & 0xff);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

std::string pcm16_le_bytes(const std::vector<std::int16_t>& samples) {
  return pcm16_le_bytes(samples.data(), samples.size());
}

std::vector<std::uint64_t> pause_cut_points(const std::vector<std::uint64_t>& cuts,
                                            std::uint64_t resend_from) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t cut : cuts) {
    if (cut > resend_from) out.push_back(cut);
  }
  return out;
}

}  // namespace tolvi::dictation_live
