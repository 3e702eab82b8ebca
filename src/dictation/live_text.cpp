// The live layer's text helpers that the upload and the resend of saved dictations use too.
#include <algorithm>

#include "account/org_config.h"
#include "dictation/live.h"
#include "app/settings/store.h"
#include "util/unicode.h"

namespace tolvi::dictation_live {

std::optional<std::string> effective_language() {
  auto language = settings_window::settings_snapshot().language;
  if (language && !language->empty()) return language;
  if (auto config = assist::org_config();
      config && config->language && !config->language->empty()) {
    return config->language;
  }
  return std::nullopt;
}

std::string tidy_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    bool word_open = false;
    bool any = false;
    for (std::size_t i = 0; i < line.size();) {
      if (std::size_t n = util::white_space_at(line, i)) {
        word_open = false;
        i += n;
        continue;
      }
      if (!word_open && any) out += ' ';
      word_open = any = true;
      out += line[i++];
    }
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return std::string(util::trim_white_space(out));
}

}  // namespace tolvi::dictation_live
