#include "hotkeys/text.h"

namespace tolvi::hotkeys::text {

std::size_t space_at(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) -> unsigned {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
  };
  unsigned b0 = byte(pos);
  if ((b0 >= 0x09 && b0 <= 0x0d) || b0 == 0x20) return 1;
  if (b0 == 0xc2) {
    unsigned b1 = byte(pos + 1);
    return (b1 == 0x85 || b1 == 0xa0) ? 2 : 0;  // U+0085, U+00A0
  }
  if (b0 == 0xe1) {
    return (byte(pos + 1) == 0x9a && byte(pos + 2) == 0x80) ? 3 : 0;  // U+1680
  }
  if (b0 == 0xe2) {
    unsigned b1 = byte(pos + 1);
    unsigned b2 = byte(pos + 2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
    return 0;
  }
  if (b0 == 0xe3) {
    return (byte(pos + 1) == 0x80 && byte(pos + 2) == 0x80) ? 3 : 0;  // U+3000
  }
  return 0;
}

std::string_view trim_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // The end is found by walking forward so that multi-byte characters are read whole.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < s.size()) {
    std::size_t n = space_at(s, pos);
    if (n == 0) {
      ++pos;
      end = pos;
    } else {
      pos += n;
    }
  }
  return s.substr(begin, end - begin);
}

std::string strip_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t n = space_at(s, pos);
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
