// Word counts and lower case for the history's search. White space is the White_Space property
// from util/unicode (GLib's g_unichar_isspace takes other separators and leaves out U+0085).

#include "account/history/history.h"

#include <glib.h>

#include "util/unicode.h"

namespace tolvi::dictation_history {
namespace {

// Decodes one character at `pos` and advances it; a malformed byte reads as U+FFFD.
char32_t decode(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

// Decodes the character that ends just before `end`; `end` moves to its first byte.
char32_t decode_before(std::string_view s, std::size_t& end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t pos = start;
  char32_t c = decode(s, pos);
  if (pos != end) {  // not one whole character: take the last byte alone
    end -= 1;
    return 0xFFFD;
  }
  end = start;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[6];
  gint n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
  out.append(buf, static_cast<std::size_t>(n));
}

// Cased letters (Unicode "Cased"), near enough for the final-sigma rule.
bool is_cased(char32_t c) {
  gunichar u = static_cast<gunichar>(c);
  if (g_unichar_isupper(u) || g_unichar_islower(u) || g_unichar_istitle(u)) return true;
  return c == 0xAA || c == 0xBA || (c >= 0x2B0 && c <= 0x2B8) || (c >= 0x2C0 && c <= 0x2C1) ||
         (c >= 0x2E0 && c <= 0x2E4) || c == 0x345 || c == 0x37A || (c >= 0x1D2C && c <= 0x1D6A) ||
         c == 0x1D78 || (c >= 0x1D9B && c <= 0x1DBF) || c == 0x2071 || c == 0x207F ||
         (c >= 0x2090 && c <= 0x209C) || (c >= 0x2160 && c <= 0x217F) ||
         (c >= 0x24B6 && c <= 0x24E9);
}

// Case-ignorable characters (marks, format characters, modifiers and in-word punctuation).
bool is_case_ignorable(char32_t c) {
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      break;
  }
  switch (c) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0xB7:
    case 0x387:
    case 0x55F:
    case 0x5F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::uint64_t count_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    // A byte that starts no white space is word text; the rest of its character follows.
    const std::size_t space = util::white_space_at(text, pos);
    if (space == 0 && !in_word) ++words;
    in_word = space == 0;
    pos += space == 0 ? 1 : space;
  }
  return words;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A'))
                                         : static_cast<char>(b));
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t c = decode(text, pos);
    if (c == 0x130) {
      // Capital I with dot above: "i" and a combining dot, as outside Turkic languages.
      out.append("i\xCC\x87");
    } else if (c == 0x3A3) {
      // Capital sigma ends a word as final sigma: a cased letter before it (past case-ignorable
      // characters) and none after it.
      auto cased_past_ignorable_before = [&] {
        std::size_t i = start;
        while (i > 0) {
          char32_t p = decode_before(text, i);
          if (!is_case_ignorable(p)) return is_cased(p);
        }
        return false;
      };
      auto cased_past_ignorable_after = [&] {
        std::size_t i = pos;
        while (i < text.size()) {
          char32_t n = decode(text, i);
          if (!is_case_ignorable(n)) return is_cased(n);
        }
        return false;
      };
      bool final = cased_past_ignorable_before() && !cased_past_ignorable_after();
      append_utf8(out, final ? 0x3C2 : 0x3C3);
    } else if (c == 0xFFFD && pos - start == 1) {
      out.push_back(static_cast<char>(b));  // keep a malformed byte as it was
    } else {
      append_utf8(out, g_unichar_tolower(static_cast<gunichar>(c)));
    }
  }
  return out;
}

}  // namespace tolvi::dictation_history
