#include "account/online.h"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <limits>

#include "account/sign_in.h"
#include "account/hooks.h"
#include "util/call_trace.h"
#include "settings/paths.h"
#include "net/service.h"
#include "account/saved_dictations.h"
#include "util/log.h"

namespace tolvi::dictation {

std::atomic<bool> ONLINE{true};

void set_online(shell::App* app, bool online) {
  // One exchange: exactly one caller sees each change.
  if (ONLINE.exchange(online) == online) return;
  util::log("[net] {}", online ? "back online" : "offline");
  call_trace::note("tray_changed");
  hooks::tray_changed(app);
  if (hooks::listening()) {
    call_trace::note(online ? "pill:offline-off" : "pill:offline-on");
    hooks::push_pill_state(app, {{"state", "offline"}, {"on", !online}});
  }
  if (!online) return;
  if (auth_flow::SIGN_IN_WHEN_ONLINE.exchange(false)) {
    call_trace::note("open_sign_in");
    auth_flow::open_sign_in(app);
  }
  call_trace::note("spawn_flush");
  hooks::spawn_flush(app);
}

}  // namespace tolvi::dictation

namespace tolvi::offline {

rt::Notify& wake_sender() {
  // Made by whichever part touches it first; lives as long as the process.
  static rt::Notify* wake = new rt::Notify();
  return *wake;
}

std::string health_url(std::string_view api_base) {
  std::string url(api_base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/api/v1/health";
  return url;
}

std::chrono::seconds failure_delay(std::uint32_t failures_before) {
  static constexpr std::array<std::chrono::seconds, 4> kDelays{
      std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10),
      std::chrono::seconds(30)};
  return kDelays[std::min<std::uint32_t>(failures_before, 3)];
}

rt::Task<bool> check_health(std::string url) {
  net::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = kHealthTimeout;
  auto send = [](net::Request r) { return lib::shared_http_client().send(r).has_value(); };
  co_return co_await rt::blocking(std::move(send), std::move(request));
}

rt::Task<void> health_loop(shell::App* app) {
  std::uint32_t failures = 0;
  while (true) {
    std::chrono::nanoseconds delay = kHealthyDelay;
    try {
      lib::ensure_http_client();
      const bool reachable = co_await check_health(health_url(lib::api_base()));
      dictation::set_online(app, reachable);
      if (reachable) {
        failures = 0;
        // The count reads the keyring (the history key): not on a runtime thread.
        if (co_await rt::blocking(&saved_count) > 0) co_await hooks::send_saved_clips(app, false);
      } else {
        delay = failure_delay(failures);
        if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
      }
    } catch (const std::exception& e) {
      // The loop must outlive any fault of one pass.
      util::log("[net] the health check failed: {}", e.what());
    }
    co_await wake_sender().wait_for(delay);
  }
}

bool any_saved() {
  auto data = lib::app_data_dir();
  return data && !list_pending(*data / kPendingFolder).empty();
}

std::size_t saved_count() {
  // Without the folder there is nothing to count, and no reason to touch the keyring.
  auto data = lib::app_data_dir();
  std::error_code ec;
  if (!data || !std::filesystem::exists(*data / kPendingFolder, ec)) return 0;
  // The health loop counts in the background: a locked keyring counts as nothing saved.
  auto dir = pending_dir(auth::MayPrompt::No);
  if (!dir) return 0;
  return list_pending(dir->folder).size();
}

}  // namespace tolvi::offline
