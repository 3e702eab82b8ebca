#pragma once
// The account view: what the settings page (and the tray) shows about the signed-in account,
// read from the service's account endpoint, kept in memory for 60 s and on disk for offline use;
// and the account's dictation settings, read and changed through the service.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "rt/clock.h"
#include "rt/runtime.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::settings_window {

struct AccountView {
  bool signedIn = false;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  nlohmann::json words;  // as the service gave it; null when absent
  std::optional<std::string> off;
  std::optional<bool> limited;
  std::optional<std::string> planId;
  std::optional<std::string> status;
  std::optional<std::uint64_t> renewsAt;
  std::optional<bool> ending;
  std::optional<bool> plansOpen;
  std::optional<bool> managed;
  std::optional<std::string> announcement;
  bool offline = false;
  bool operator==(const AccountView&) const = default;
};

// The view's JSON, members in field order.
nlohmann::ordered_json account_view_json(const AccountView& view);
// Fills the plan, words and billing members from the service's account answer.
void fill_from_answer(AccountView& view, const nlohmann::json& answer);
// Marks the view offline and fills plan, words and limited from account-cache.json's content
// (none: the file is missing or not JSON).
void fill_from_cache(AccountView& view, const std::optional<nlohmann::json>& cache);
// account-cache.json's content for a view.
nlohmann::json account_cache_json(const AccountView& view);

// ACCOUNT_SNAPSHOT: the last online view and when it was stored.
struct AccountSnapshot {
  std::optional<AccountView> view;
  rt::MonoClock::time_point stored{};
};
class AccountStateLock {
 public:
  AccountStateLock(std::unique_lock<std::mutex> lock, AccountSnapshot& slot)
      : lock_(std::move(lock)), slot_(slot) {}
  AccountSnapshot& operator*() { return slot_; }
  AccountSnapshot* operator->() { return &slot_; }

 private:
  std::unique_lock<std::mutex> lock_;
  AccountSnapshot& slot_;
};
// Hold it only to copy out of or into the slot, never across a request.
AccountStateLock lock_account_state();
// Empties the snapshot (a save, a sign-in, a sign-out).
void forget_account_view();

// The data folder's caches; none without a data folder.
std::optional<std::filesystem::path> account_cache_path();
std::optional<std::filesystem::path> settings_cache_path();

// The kept view when it is under 60 s old and agrees with `signed_in`; none otherwise.
std::optional<AccountView> kept_account_view(bool signed_in);
// The account view: the snapshot when it is under 60 s old and agrees on being signed in
// (unless `fresh`), else asked of the service, else filled from the cache.
rt::Task<AccountView> account_view(bool fresh);
// The view marked offline and filled from account-cache.json.
AccountView read_account_cache(AccountView view);
// Emits "settings:account" with the view to every window.
void emit_account_view(shell::App* app, const AccountView& view);
// After a typed dictation: adds `words` to the snapshot's `words.used` and emits the view; an
// empty snapshot, or one without a whole `used`, changes nothing.
void add_account_words(shell::App* app, std::uint64_t words);

// Command bodies.
using Answer = std::expected<nlohmann::ordered_json, std::string>;
rt::Task<Answer> settings_account(std::optional<bool> fresh);
rt::Task<Answer> settings_words();
rt::Task<Answer> settings_words_set(nlohmann::json settings);

}  // namespace tolvi::settings_window
