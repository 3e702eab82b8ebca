#include "windows/update/update.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "build_config.h"
#include "dictation/clipboard_handover.h"
#include "dictation/engine.h"
#include "dictation/hold.h"
#include "dictation/keeps.h"
#include "dictation/paste.h"
#include "net/service.h"
#include "shell/app.h"
#include "shell/clipboard.h"
#include "util/log.h"
#include "windows/update/layout.h"

namespace tolvi::update {

std::atomic<bool> UPDATE_RUNNING{false};

namespace {

constexpr std::chrono::seconds kQuietLook{30};
// How long a restart waits for the clipboard manager to keep the clipboard.
constexpr std::chrono::seconds kStoreLimit{5};

#ifdef TOLVI_TEST_HOOKS
// TOLVI_TEST_RESTART_START_FAILS=N: the first N restarts cannot begin, as when the system has no
// thread to give.
bool restart_start_fails() {
  static std::atomic<int> left = [] {
    const char* n = std::getenv("TOLVI_TEST_RESTART_START_FAILS");
    return n ? std::atoi(n) : 0;
  }();
  return left.fetch_sub(1) > 0;
}
#endif

constexpr std::string_view kCheckFailed =
    "Could not check for updates. The update server did not answer, which usually means this "
    "computer is offline. Check your connection, then try again. The app also checks on its own "
    "every few hours.";

std::unexpected<UpdateFailure> failed(FailureKind kind, std::string text) {
  return std::unexpected(UpdateFailure{kind, std::move(text)});
}

// The feed's answer: the newer release, or none.
using Found = std::expected<std::optional<Release>, UpdateFailure>;

// Blocking: builds the updater and asks the feed.
Found check_feed(shell::App* app) {
  auto updater = update_feed(app);
  if (!updater) return std::unexpected(updater.error());
  auto found = updater->check();
  if (!found) return failed(FailureKind::Check, found.error());
  return std::move(*found);
}

// A hold is open or about to be, the words of the last one are still on their way (a pasted text
// its window may still fetch from us among them), words were left on the clipboard for the user
// to paste, or what was said waits for the keyring's key to be kept in the history or sent again.
// Looked at in that order: a session hands its keeps over before it ends.
bool words_not_done() {
  return dictation::dictating() || dictation::words_offered() ||
         dictation::keeps_waiting() != dictation::KeepsWaiting{};
}

// words_not_done, or a hold is open.
bool dictation_busy() {
  if (words_not_done()) return true;
  return dictation::lock_session()->has_value();
}

struct Downloaded {
  InstallPlace place;
  util::UniqueFd package;
};

// Blocking: where to install (a copy that is not a per-user install downloads nothing), then
// the package downloaded and verified.
std::expected<Downloaded, UpdateFailure> fetch_package(shell::App* app, const Release& release) {
  auto place = this_copy_place();
  if (!place) return failed(FailureKind::Install, place.error());
  auto file = new_package_file(*place);
  if (!file) return failed(FailureKind::Download, file.error());
  auto updater = update_feed(app);
  if (!updater) return std::unexpected(updater.error());
  if (auto got = updater->download(release, file->get()); !got) return std::unexpected(got.error());
  return Downloaded{std::move(*place), std::move(*file)};
}

// Blocking: the new version in place; gives the executable to start.
std::expected<std::filesystem::path, UpdateFailure> install(const Downloaded& downloaded,
                                                            const std::string& version) {
  auto executable = install_version(downloaded.place, downloaded.package.get(), version);
  if (!executable) return failed(FailureKind::Install, executable.error());
  return std::move(*executable);
}

// Blocking: starts `executable` in place of this process unless a hold is open or its words are
// pending (none then: not yet). The clipboard goes first, without the hold slot, so that a hold
// meanwhile never waits for it; the slot then stays locked up to the start, so that no hold opens
// in between. A launch of the program meanwhile waits: it would take the clipboard left for the
// new version, and a window it opened would go with this process; it goes to the new version.
// Returns only when the start failed (or when a test build caught it).
std::optional<std::expected<void, UpdateFailure>> restart_if_quiet(
    shell::App* app, const std::filesystem::path& executable) {
  if (dictation_busy()) return std::nullopt;
  if (app) app->hold_launches();
  // Called off: the clipboard left is taken back before the launches that waited are taken.
  const auto call_off = [app] {
    dictation::take_back_clipboard_for_restart();
    if (app) app->let_launches_go();
  };
  // The user's clipboard, saved before a paste, goes back first; what this copy serves on the
  // clipboard is left for the new copy, and handed to a clipboard manager where one takes it.
  dictation::put_back_clipboard_now();
  dictation::leave_clipboard_for_restart();
  shell::store_clipboard(kStoreLimit);
  dictation::SessionGuard slot = dictation::lock_session();
  if (slot->has_value() || words_not_done()) {
    call_off();
    return std::nullopt;
  }
  if (app) app->pass_launches_on();
  const std::string why = restart_into(executable);
  if (!why.empty()) {
    call_off();
    return failed(FailureKind::Install, why);
  }
  return std::expected<void, UpdateFailure>();
}

// Gives UPDATE_RUNNING back however the run ends.
struct RunningFlag {
  ~RunningFlag() { UPDATE_RUNNING.store(false); }
};

}  // namespace

std::string describe_update_error(const UpdateFailure& failure) {
  switch (failure.kind) {
    case FailureKind::Check:
      return fmt::format("could not check: {}", failure.text);
    case FailureKind::Download:
      return fmt::format("the download failed: {}", failure.text);
    case FailureKind::Signature:
      return fmt::format("refused: the download does not match its signature ({})", failure.text);
    case FailureKind::Install:
      return fmt::format("the installer could not start: {}", failure.text);
  }
  return failure.text;
}

std::expected<Updater, UpdateFailure> update_feed(shell::App*) {
  std::string feed = lib::update_feed_url();
  auto key = parse_public_key(public_key_text());
  if (!key) return failed(FailureKind::Check, fmt::format("the built-in key: {}", key.error()));
  return Updater(std::move(feed), *key, lib::shared_http_client(), build::kVersion);
}

rt::Task<void> update_loop(shell::App* app, std::chrono::seconds first,
                           std::chrono::seconds every) {
  co_await rt::sleep(first);
  for (;;) {
    try {
      auto run = co_await check_and_install(app);
      if (!run)
        util::log("[update] {}; trying again in {} s", describe_update_error(run.error()),
                  every.count());
    } catch (const std::exception& e) {
      // A run cut short (no thread to give, under load) leaves the later checks be.
      if (auto* sys = dynamic_cast<const std::system_error*>(&e);
          sys && sys->code() == asio::error::operation_aborted)
        throw;
      util::log("[update] the check failed: {}; trying again in {} s", e.what(), every.count());
    }
    co_await rt::sleep(every);
  }
}

namespace {

// Steps 2 to 8 of a run, while this run holds UPDATE_RUNNING.
rt::Task<std::expected<void, UpdateFailure>> run_once(shell::App* app) {
  Found found = co_await rt::blocking(check_feed, app);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) {
    util::log("[update] up to date ({})", build::kVersion);
    co_return std::expected<void, UpdateFailure>();
  }
  const Release release = std::move(**found);
  util::log("[update] {} -> {}", build::kVersion, release.version);

  auto downloaded = co_await rt::blocking(fetch_package, app, release);
  if (!downloaded) co_return std::unexpected(downloaded.error());
  util::log("[update] {} downloaded and its signature verified", release.version);

  // Never while the user dictates: the restart would lose the words.
  while (dictation_busy()) co_await rt::sleep(kQuietLook);

  util::log("[update] installing {}", release.version);
  auto executable = co_await rt::blocking(install, std::move(*downloaded), release.version);
  if (!executable) co_return std::unexpected(executable.error());

  // The install may have waited minutes for another copy or the disk: a hold begun meanwhile
  // holds back the restart in the same way.
  for (;;) {
    std::optional<std::expected<void, UpdateFailure>> restarted;
    try {
#ifdef TOLVI_TEST_HOOKS
      if (restart_start_fails())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
#endif
      auto restarting = rt::blocking(restart_if_quiet, app, *executable);
      restarted = co_await std::move(restarting);
    } catch (const std::system_error& e) {
      // A loaded system may have no thread to give right now: the next look tries again.
      if (e.code() == asio::error::operation_aborted) throw;
      util::log("[update] the restart could not begin ({}); trying again in {} s", e.what(),
                kQuietLook.count());
    }
    if (restarted) co_return std::move(*restarted);
    co_await rt::sleep(kQuietLook);
  }
}

}  // namespace

rt::Task<std::expected<void, UpdateFailure>> check_and_install(shell::App* app) {
  if (UPDATE_RUNNING.exchange(true)) {
    util::log("[update] an install is already under way: not started twice");
    co_return std::expected<void, UpdateFailure>();
  }
  RunningFlag running;
  co_return co_await run_once(app);
}

rt::Task<void> install_task(shell::App* app) {
  auto run = co_await check_and_install(app);
  if (!run) util::log("[update] {}", describe_update_error(run.error()));
}

rt::Task<std::expected<std::string, std::string>> settings_check_update(shell::App* app) {
  Found found = co_await rt::blocking(check_feed, app);
  if (!found) {
    util::log("[update] {}", describe_update_error(found.error()));
    co_return std::unexpected(std::string(kCheckFailed));
  }
  if (!*found) {
    util::log("[update] up to date ({})", build::kVersion);
    co_return fmt::format("You have the latest version ({}).", build::kVersion);
  }
  // The run goes ahead either way: for a copy that cannot replace itself, or whose install lock
  // does not open, it logs why.
  const auto place = co_await rt::blocking([] { return this_copy_place(); });
  std::expected<void, std::string> lock;
  if (place) lock = co_await rt::blocking([&place] { return install_lock_opens(*place); });
  rt::spawn(install_task(app));
  if (!place) {
    co_return fmt::format(
        "Version {} is available. This copy does not update itself: update it the way it was "
        "installed.",
        (*found)->version);
  }
  if (!lock)
    co_return fmt::format("Version {} was found but cannot be installed: {}.", (*found)->version,
                          lock.error());
  co_return fmt::format(
      "Version {} was found. It downloads now and installs when you are not dictating; the app "
      "then starts again by itself.",
      (*found)->version);
}

}  // namespace tolvi::update
