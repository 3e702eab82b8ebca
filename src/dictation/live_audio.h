#pragma once
// The two audio helpers the live socket needs: the bytes of a binary frame and the commit
// points that lie after a resend position.

#include <cstdint>
#include <string>
#include <vector>

namespace tolvi::dictation_live {

// Each sample as two bytes, low byte first.
std::string pcm16_le_bytes(const std::vector<std::int16_t>& samples);
std::string pcm16_le_bytes(const std::int16_t* samples, std::size_t count);

// The recorded positions strictly greater than `resend_from`, in their order.
std::vector<std::uint64_t> pause_cut_points(const std::vector<std::uint64_t>& cuts,
                                            std::uint64_t resend_from);

}  // namespace tolvi::dictation_live
