#include "windows/settings_commands.h"

#include <algorithm>
#include <exception>

#include "account/history/history.h"
#include "account/plan.h"
#include "build_config.h"
#include "dictation/capture.h"
#include "dictation/live_session.h"
#include "net/service.h"
#include "shell/app.h"
#include "shell/builtin_plugins.h"
#include "util/log.h"
#include "util/open_link.h"
#include "windows/settings_window.h"

namespace tolvi::settings_window {

namespace {

using Json = nlohmann::json;

std::size_t count_kept() { return dictation_history::count_entries(); }

bool autostart_on(shell::App* app) {
  auto* autostart = app ? app->plugin<shell::Autostart>() : nullptr;
  if (!autostart) return false;
  auto on = autostart->is_enabled();
  return on && *on;
}

Answer opened(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(result.error());
  return nullptr;
}

rt::Task<Answer> answer_now(Answer answer) { co_return answer; }

rt::Task<Answer> web_handoff(std::string path) {
  auto handoff = plan::web_handoff(std::move(path));
  plan::Result result = co_await std::move(handoff);
  co_return opened(std::move(result));
}

dictation_history::HistoryPage page_of_kept(std::uint32_t limit, std::optional<std::uint64_t> before,
                                            std::optional<std::string> query) {
  return dictation_history::page_entries(limit, before, std::move(query));
}

}  // namespace

std::vector<std::string> list_microphones() { return dictation::list_microphones(); }

bool open_sound_settings() {
  if (lib::start_program({"gnome-control-center", "sound"})) return true;
  return lib::start_program({"xdg-open", "settings://sound"}).has_value();
}

rt::Task<Answer> settings_state(shell::App* app) {
  // Each part has its stand-in when it cannot be had: no list, no count.
  std::vector<std::string> microphones;
  try {
    auto listing = rt::blocking(&list_microphones);
    microphones = co_await std::move(listing);
  } catch (const std::exception& e) {
    util::log("[settings] the microphones could not be listed: {}", e.what());
  }
  std::size_t history = 0;
  try {
    auto counting = rt::blocking(&count_kept);
    history = co_await std::move(counting);
  } catch (const std::exception& e) {
    util::log("[settings] the kept dictations could not be counted: {}", e.what());
  }
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["version"] = build::kVersion;
  state["os"] = "linux";
  state["prefs"] = prefs_to_json(settings_snapshot());
  state["microphones"] = microphones;
  state["autostart"] = autostart_on(app);
  state["autostartNote"] = nullptr;
  state["history"] = history;
  state["site"] = lib::web_origin();
  state["accessibility"] = true;
  co_return state;
}

Answer settings_set(shell::App* app, Prefs prefs) {
  const Prefs old = settings_snapshot();
  const bool history_off = old.history && !prefs.history;
  const bool language_changed = old.language != prefs.language;
  if (auto saved = save_prefs(std::move(prefs)); !saved) return std::unexpected(saved.error());
  if (history_off) dictation_history::clear_history();
  if (language_changed) dictation_live::renew_parked_socket(lib::api_base());
  settings_changed(app);
  return nullptr;
}

Answer settings_autostart(shell::App* app, bool on) {
  auto* autostart = app ? app->plugin<shell::Autostart>() : nullptr;
  if (!autostart) return std::unexpected(std::string("login autostart is not available here"));
  if (auto changed = on ? autostart->enable() : autostart->disable(); !changed)
    return std::unexpected(changed.error());
  auto now = autostart->is_enabled();
  if (!now) return std::unexpected(now.error());
  return *now;
}

rt::Task<Answer> settings_open(std::string what) {
  // Only the hand-offs wait (for the service): the other places are started at once.
  if (what == "account" || what == "pricing") return web_handoff("/" + what);
  Answer answer;
  if (what == "site") {
    answer = opened(lib::open_link(lib::web_origin()));
  } else if (what == "terms" || what == "privacy") {
    answer = opened(lib::open_link(lib::web_origin() + "/" + what));
  } else if (what == "contact") {
    answer = opened(lib::start_program({"xdg-open", kContactLink}));
  } else if (what == "microphone") {
    answer = open_sound_settings()
                 ? Answer(nullptr)
                 : Answer(std::unexpected(
                       std::string("Open your system's sound settings to choose a microphone.")));
  } else {
    answer = std::unexpected(std::string("Nothing to open."));
  }
  return answer_now(std::move(answer));
}

rt::Task<Answer> history_page(std::optional<std::uint64_t> before,
                              std::optional<std::uint64_t> limit,
                              std::optional<std::string> query) {
  // Clamped before narrowing: a huge limit is the largest page, never a wrapped small one.
  const auto size = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(limit.value_or(30), dictation_history::kMaxPageSize));
  dictation_history::HistoryPage page;
  try {
    auto reading = rt::blocking(&page_of_kept, size, before, std::move(query));
    page = co_await std::move(reading);
  } catch (const std::exception& e) {
    util::log("[history] a page of the kept dictations could not be read: {}", e.what());
    page = {};
  }
  co_return dictation_history::page_json(page);
}

rt::Task<Answer> history_delete(std::uint64_t at) {
  std::size_t left = 0;
  try {
    auto deleting = rt::blocking(&dictation_history::delete_entry, at);
    left = co_await std::move(deleting);
  } catch (const std::exception& e) {
    util::log("[history] a kept dictation could not be deleted: {}", e.what());
    left = 0;
  }
  co_return Json(left);
}

}  // namespace tolvi::settings_window
