#pragma once
// Diagnostics: one line per message on standard output, opening with a bracketed area tag
// such as "[app]" or "[auth]". Lines from several threads never interleave.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace tolvi::util {

// Writes `line` and one line feed to standard output (or to the sink a test installed).
void log_line(std::string_view line);

template <typename... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture log lines by installing a sink; an empty function restores standard output.
void set_log_sink(std::function<void(std::string_view)> sink);

}  // namespace tolvi::util
