#include "hotkeys/text.h"

#include "util/unicode.h"

namespace tolvi::hotkeys::text {

std::string strip_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t n = util::white_space_at(s, pos);
    if (n == 0) {
      out.push_back(s[pos]);
      ++pos;
    } else {
      pos += n;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tolvi::hotkeys::text
