#include "dictation/join_words.h"

#include "util/unicode.h"

namespace tolvi::dictation_format {

std::string join_with_space(std::string_view a, std::string_view b) {
  std::string_view x = util::trim_white_space(a);
  std::string_view y = util::trim_white_space(b);
  if (x.empty()) return std::string(y);
  if (y.empty()) return std::string(x);
  std::string out;
  out.reserve(x.size() + 1 + y.size());
  out += x;
  out += ' ';
  out += y;
  return out;
}

}  // namespace tolvi::dictation_format
