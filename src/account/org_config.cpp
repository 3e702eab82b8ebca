#include "account/org_config.h"

#include <deque>

#include "account/hooks.h"
#include "util/call_trace.h"
#include "net/service.h"
#include "account/session_tokens.h"
#include "util/once.h"
#include "util/strict_json.h"

namespace tolvi::assist {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(20);

std::mutex g_org_mutex;
OrgConfigSlot g_org;  // ORG_CONFIG

util::OnceCell<AssistApp> g_assist_app;  // ASSIST_APP

std::mutex g_batch_mutex;
std::deque<nlohmann::json> g_batch;  // EVENT_BATCH

std::string url_under(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += path;
  return base;
}

using Reader = std::expected<void, std::string>;

Reader read_feature_state(const util::Json& v, FeatureState& out) {
  if (!v.is_object()) return std::unexpected(std::string("not an object"));
  util::StrictObject obj(v);
  if (!obj.find("on") || !obj.find("reason")) {
    return std::unexpected(std::string("`on` and `reason` are required"));
  }
  obj.field("on", out.on);
  obj.field("reason", out.reason);
  if (!obj.ok()) return std::unexpected(obj.error());
  return {};
}

Reader read_org_hotkeys(const util::Json& v, OrgHotkeys& out) {
  if (!v.is_object()) return std::unexpected(std::string("not an object"));
  util::StrictObject obj(v);
  obj.field("dictate", out.dictate);
  obj.field("help", out.help);
  obj.field("draw", out.draw);
  if (!obj.ok()) return std::unexpected(obj.error());
  return {};
}

// A whole number of at least 0 that fits 64 bits, written without fraction or exponent.
std::optional<std::uint64_t> event_count(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

bool event_reason(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 40) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::expected<Config, std::string> parse_config(std::string_view body) {
  auto doc = util::parse_strict_json(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("the answer is not an object"));
  Config config;
  util::StrictObject obj(*doc);
  obj.read("dictation",
           [&](const util::Json& v) { return read_feature_state(v, config.dictation); });
  obj.read("dictationHistory", [&](const util::Json& v) -> Reader {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return std::unexpected(std::string("not true, false or null"));
    config.dictationHistory = v.get<bool>();
    return {};
  });
  obj.read("hotkeys", [&](const util::Json& v) { return read_org_hotkeys(v, config.hotkeys); });
  obj.field("hotkeysLocked", config.hotkeysLocked);
  obj.field("language", config.language);
  obj.field("workspaceId", config.workspaceId);
  if (!obj.ok()) return std::unexpected(obj.error());
  return config;
}

OrgConfigLock lock_org_config() {
  return OrgConfigLock(std::unique_lock(g_org_mutex), g_org);
}

std::optional<Config> org_config() {
  auto slot = lock_org_config();
  return slot->config;
}

void clear_org_config() {
  auto slot = lock_org_config();
  slot->config.reset();
  slot->etag.reset();
  ++slot->generation;
}

void set_assist_app(AssistApp value) {
  g_assist_app.set(std::move(value));
}

std::optional<AssistApp> assist_app() {
  if (const AssistApp* a = g_assist_app.get()) return *a;
  return std::nullopt;
}

std::optional<std::string> usable_etag(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return header;
}

rt::Task<void> fetch_config_if_signed_in() {
  if (!assist_app()) co_return;
  // Runs in the background (start-up, the loop, after a sign-in): never asks to unlock.
  auth_flow::StoredSession session =
      co_await rt::blocking(&auth_flow::stored_session, auth::MayPrompt::No);
  fetch_config_if(session.signed_in, std::move(session.access_token));
}

void fetch_config_if(bool signed_in, std::optional<std::string> token) {
  auto app = assist_app();
  if (!app || !signed_in) return;
  call_trace::note("fetch_assist_config");
  rt::spawn([app = *app, token = std::move(token)]() {
    return fetch_assist_config(app.app, app.api_base, token);
  });
}

rt::Task<void> fetch_assist_config(shell::App* app, std::string api_base,
                                   std::optional<std::string> token) {
  const std::string url = url_under(api_base, "/api/v1/me/devices/assist-config");
  // A usable token the caller has just read is what the token layer would hand out first.
  if (!token) token = co_await auth_flow::access_token_for_request(api_base, auth::MayPrompt::No);
  if (!token) co_return;
  std::optional<std::string> etag;
  std::uint64_t generation = 0;
  {
    auto slot = lock_org_config();
    etag = slot->etag;
    generation = slot->generation;
  }
  net::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.emplace_back("authorization", "Bearer " + *token);
  if (etag) request.headers.emplace_back("if-none-match", *etag);
  request.timeout = kRequestTimeout;
  lib::ensure_http_client();
  auto send = [](net::Request r) { return lib::shared_http_client().send(r); };
  auto answer = co_await rt::blocking(std::move(send), std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return;
  std::optional<std::string> new_etag = usable_etag(answer->headers.get("etag"));
  auto config = parse_config(answer->body);
  if (!config) co_return;
  bool changed = false;
  {
    auto slot = lock_org_config();
    // Signed out while the request ran: the answer belongs to the ended session.
    if (slot->generation != generation) co_return;
    changed = !slot->config || *slot->config != *config;
    slot->config = std::move(*config);
    slot->etag = std::move(new_etag);
  }
  if (changed) {
    call_trace::note("refresh_bindings");
    hooks::refresh_bindings(app, true);
    call_trace::note("tray_changed");
    hooks::tray_changed(app);
  }
}

nlohmann::json make_device_event(std::string_view name, const nlohmann::json& fields) {
  nlohmann::json event = nlohmann::json::object();
  event["event"] = std::string(name);
  if (!fields.is_object()) return event;
  for (const char* key : {"durationMs", "chars", "latencyMs", "shapes"}) {
    auto it = fields.find(key);
    if (it == fields.end()) continue;
    if (auto n = event_count(*it)) event[key] = *n;
  }
  if (auto it = fields.find("reason"); it != fields.end() && event_reason(*it)) {
    event["reason"] = *it;
  }
  return event;
}

void record_device_event(std::string_view name, const nlohmann::json& fields) {
  nlohmann::json event = make_device_event(name, fields);
  std::size_t length = 0;
  {
    std::lock_guard lock(g_batch_mutex);
    g_batch.push_back(std::move(event));
    length = g_batch.size();
  }
  if (length >= kEventBatch) rt::spawn(flush_device_events());
}

std::size_t queued_events() {
  std::lock_guard lock(g_batch_mutex);
  return g_batch.size();
}

rt::Task<void> flush_device_events() {
  nlohmann::json events = nlohmann::json::array();
  {
    std::lock_guard lock(g_batch_mutex);
    const std::size_t n = std::min(kEventBatch, g_batch.size());
    for (std::size_t i = 0; i < n; ++i) {
      events.push_back(std::move(g_batch.front()));
      g_batch.pop_front();
    }
  }
  if (events.empty()) co_return;
  auto app = assist_app();
  if (!app) co_return;
  auto token = co_await auth_flow::access_token_for_request(app->api_base, auth::MayPrompt::No);
  if (!token) co_return;
  nlohmann::json body = {{"events", std::move(events)}};
  net::Request request;
  request.method = "POST";
  request.url = url_under(app->api_base, "/api/v1/me/devices/assist-events");
  request.headers.emplace_back("authorization", "Bearer " + *token);
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.content_type = "application/json";
  request.timeout = kRequestTimeout;
  lib::ensure_http_client();
  auto send = [](net::Request r) { return lib::shared_http_client().send(r); };
  // Best effort: whatever the answer, these events are gone.
  (void)co_await rt::blocking(std::move(send), std::move(request));
}

rt::Task<void> assist_loop() {
  std::uint32_t passes = 0;
  while (true) {
    co_await rt::sleep(kAssistPeriod);
    try {
      co_await flush_device_events();
    } catch (const std::exception&) {
      // A failed flush drops its events; the loop goes on.
    }
    ++passes;
    // Started beside the loop: a slow keyring holds neither the loop nor a runtime thread.
    if (passes % 5 == 0) rt::spawn(fetch_config_if_signed_in());
  }
}

}  // namespace tolvi::assist
