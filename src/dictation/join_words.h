#pragma once
// Joining two pieces of dictated text.

#include <string>
#include <string_view>

namespace tolvi::dictation_format {

// Both texts trimmed and joined with one space, or the one that is not empty.
std::string join_with_space(std::string_view a, std::string_view b);

}  // namespace tolvi::dictation_format
