#pragma once
// Device assistance: the organisation's configuration for this computer, and the device events
// sent to the service in small batches.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/runtime.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::assist {

struct FeatureState {
  std::string reason;
  bool on = false;
  bool operator==(const FeatureState&) const = default;
};

struct OrgHotkeys {
  std::optional<std::string> dictate;
  std::optional<std::string> help;
  std::optional<std::string> draw;
  bool operator==(const OrgHotkeys&) const = default;
};

// The organisation's rules for this computer.
struct Config {
  FeatureState dictation;
  std::optional<std::string> language;
  OrgHotkeys hotkeys;
  std::optional<std::string> workspaceId;
  bool hotkeysLocked = false;
  std::optional<bool> dictationHistory;
  bool operator==(const Config&) const = default;

  // Off only when `on` is false and a reason is given.
  bool dictation_off() const { return !dictation.on && !dictation.reason.empty(); }
};

// Reads the service's answer strictly: unknown keys are skipped; a key given twice, a wrong
// type, a missing required key or text after the object make it unreadable.
std::expected<Config, std::string> parse_config(std::string_view body);

// ORG_CONFIG: the kept configuration and the etag of the answer that brought it. `generation`
// counts sign-outs, so that a fetch that ends after one does not store its answer.
struct OrgConfigSlot {
  std::optional<Config> config;
  std::optional<std::string> etag;
  std::uint64_t generation = 0;
};

class OrgConfigLock {
 public:
  OrgConfigLock(std::unique_lock<std::mutex> lock, OrgConfigSlot& slot)
      : lock_(std::move(lock)), slot_(slot) {}
  OrgConfigSlot& operator*() { return slot_; }
  OrgConfigSlot* operator->() { return &slot_; }

 private:
  std::unique_lock<std::mutex> lock_;
  OrgConfigSlot& slot_;
};

// The held lock of ORG_CONFIG; released when the holder is done.
OrgConfigLock lock_org_config();
// A copy of the kept configuration, or none.
std::optional<Config> org_config();
// Empties ORG_CONFIG (configuration and etag), as sign-out does.
void clear_org_config();

// ASSIST_APP: the application and the API base, set once by the setup sequence.
struct AssistApp {
  shell::App* app = nullptr;
  std::string api_base;
};
void set_assist_app(AssistApp value);
std::optional<AssistApp> assist_app();

// The etag header's value kept as text when every byte is a tab or 0x20..0x7E; else none.
std::optional<std::string> usable_etag(const std::optional<std::string>& header);

// Starts a fetch when ASSIST_APP is set and the user is signed in. The keyring is read once, on
// the blocking pool, and a usable access token found there is the fetch's own; the task ends once
// the fetch has started, without waiting for it.
rt::Task<void> fetch_config_if_signed_in();
// The same for a caller that has read whether the user is signed in; `token`, a usable access
// token that caller read, spares the fetch reading the keyring again.
void fetch_config_if(bool signed_in, std::optional<std::string> token = std::nullopt);
// Fetches the configuration and keeps a 2xx answer; a changed configuration works the key
// bindings out again and refreshes the tray. Leaves no trace on failure. Without `token` it asks
// the token layer for one.
rt::Task<void> fetch_assist_config(shell::App* app, std::string api_base,
                                   std::optional<std::string> token = std::nullopt);

// ---- Device events -------------------------------------------------------------------------

inline constexpr std::size_t kEventBatch = 20;
inline constexpr std::chrono::seconds kAssistPeriod{60};

// The event object made from a name and the caller's fields (only the allowed members, each
// under its rule), keys in ascending byte order.
nlohmann::json make_device_event(std::string_view name, const nlohmann::json& fields);

// Queues one event; 20 or more queued start a flush.
void record_device_event(std::string_view name, const nlohmann::json& fields);
// Sends up to 20 of the oldest queued events; they are gone whatever the answer.
rt::Task<void> flush_device_events();
// Every 60 s a flush; every fifth pass also a configuration fetch. Never ends.
rt::Task<void> assist_loop();

// The number of events queued now.
std::size_t queued_events();

}  // namespace tolvi::assist
