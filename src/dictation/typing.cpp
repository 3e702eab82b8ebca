#include "dictation/typing.h"

#include <glib.h>

#include <charconv>

#include "util/log.h"
#include "util/unicode.h"

namespace tolvi::dictation {

std::optional<std::string> run_xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.emplace_back("xdotool");
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  const gboolean started =
      g_spawn_sync(nullptr, argv.data(), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL |
                                            G_SPAWN_CHILD_INHERITS_STDIN),
                   nullptr, nullptr, &out, nullptr, &status, nullptr);
  std::optional<std::string> result;
  if (started && g_spawn_check_wait_status(status, nullptr)) {
    result = std::string(util::trim_white_space(util::utf8_lossy(out ? out : "")));
  }
  g_free(out);
  return result;
}

std::optional<std::uint64_t> parse_xdotool_number(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<WindowPid> active_window_pid() {
  auto window_text = run_xdotool({"getactivewindow"});
  if (!window_text) return std::nullopt;
  auto window = parse_xdotool_number(*window_text, UINT64_MAX);
  if (!window) return std::nullopt;
  WindowPid found{*window, 0};
  if (auto pid_text = run_xdotool({"getwindowpid", std::to_string(*window)})) {
    if (auto pid = parse_xdotool_number(*pid_text, UINT32_MAX)) {
      found.pid = static_cast<std::uint32_t>(*pid);
    }
  }
  return found;
}

// Keystrokes and the clipboard come with the typing job; until then nothing is typed and the
// callers take their clipboard road.
std::expected<std::size_t, DictationOutcome> type_words(std::optional<WindowPid>,
                                                        std::string_view words) {
  util::log("[dictation] typing is not built yet: {} bytes not typed", words.size());
  return std::unexpected(DictationOutcome::of(DictationOutcome::Kind::TypingFailed));
}

std::expected<void, std::string> set_clipboard(std::string_view text) {
  util::log("[dictation] the clipboard is not built yet: {} bytes not copied", text.size());
  return std::unexpected("The clipboard is not available yet.");
}

}  // namespace tolvi::dictation
