#include "app/second_launch.h"

#include "dictation/clipboard_handover.h"
#include "rt/runtime.h"
#include "windows/settings_window.h"
#include "shell/deep_link.h"
#include "util/log.h"

namespace tolvi::single {
namespace {

constexpr std::string_view kSchemePrefix = "brov-dictation://";

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

void before_hand_over(std::optional<pid_t> running) {
  dictation::pass_clipboard_left_by_restart(running);
}

bool has_scheme_link(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i].size() >= kSchemePrefix.size() &&
        ascii_iequal(std::string_view(args[i]).substr(0, kSchemePrefix.size()), kSchemePrefix))
      return true;
  return false;
}

void on_second_launch(shell::App& app, std::vector<std::string> args, std::string /*cwd*/) {
  if (auto* links = app.plugin<shell::DeepLink>()) links->handle_cli_arguments(args);
  util::log("[shell] a second launch handed over to this copy");
  // A launch that was an update's restart passed on the clipboard its copy left (before_hand_over).
  rt::spawn([]() -> rt::Task<void> {
    co_await rt::blocking(&dictation::serve_clipboard_left_by_restart);
  });
  if (has_scheme_link(args)) return;
  settings_window::open_settings(&app, "general");
}

}  // namespace tolvi::single
