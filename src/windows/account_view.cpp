#include "windows/account_view.h"

#include <chrono>
#include <limits>

#include "account/session_tokens.h"
#include "dictation/saved_sending.h"
#include "net/service.h"
#include "settings/paths.h"
#include "shell/app.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/unicode.h"
#include "windows/tray/tray.h"

namespace tolvi::settings_window {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kRequestTimeout{10};
constexpr std::chrono::seconds kSnapshotLife{60};
constexpr const char* kMePath = "/api/v1/dictation/me";
constexpr const char* kSettingsPath = "/api/v1/dictation/settings";

std::mutex g_account_mutex;
AccountSnapshot g_account;  // ACCOUNT_SNAPSHOT

// The caches are personal data: one writer at a time, owner-only, never torn.
std::mutex g_cache_mutex;

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Best effort: a cache that cannot be written is simply not there next time.
void write_cache(std::optional<std::filesystem::path> path, std::string bytes) {
  if (!path) return;
  std::lock_guard lock(g_cache_mutex);
  (void)util::write_private_file_atomically(*path, bytes);
}

std::optional<Json> read_cache(std::optional<std::filesystem::path> path) {
  if (!path) return std::nullopt;
  return offline::read_json_file(*path);
}

std::optional<std::string> text_member(const Json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_member(const Json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint64_t> whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// A text member kept only when it holds more than white space (kept as given).
std::optional<std::string> shown_text(const Json& doc, const char* key) {
  auto text = text_member(doc, key);
  if (!text || util::is_blank(*text)) return std::nullopt;
  return text;
}

template <typename T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

// One request to the service with the bearer token; the error when no answer came.
rt::Task<std::expected<net::Response, std::string>> ask_service(std::string method,
                                                                std::string path,
                                                                std::string token,
                                                                std::optional<std::string> body) {
  net::Request request;
  request.method = std::move(method);
  request.url = lib::endpoint_url(path);
  request.headers.emplace_back("authorization", "Bearer " + token);
  if (body) {
    request.body = std::move(body);
    request.content_type = "application/json";
  }
  request.timeout = kRequestTimeout;
  lib::ensure_http_client();
  auto send = [](net::Request r) { return lib::shared_http_client().send(r); };
  auto sending = rt::blocking(std::move(send), std::move(request));
  co_return co_await std::move(sending);
}

rt::Task<std::optional<std::string>> token_for(auth::MayPrompt prompt) {
  auto asking = auth_flow::access_token_for_request(lib::api_base(), prompt);
  co_return co_await std::move(asking);
}

std::optional<Json> parse_answer(const std::string& body) {
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// The `settings` member of an answer, null when it has none.
Json settings_member(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("settings");
  return it == answer.end() ? Json(nullptr) : *it;
}

void store_snapshot(const AccountView& view) {
  auto slot = lock_account_state();
  slot->view = view;
  slot->stored = rt::mono_now();
}

// The signed-in members of a new view (blocking: the keyring).
AccountView start_view() {
  AccountView view;
  view.signedIn = tray::is_signed_in();
  view.email = tray::signed_in_email();
  view.off = tray::dictation_off_reason();
  return view;
}

// Offline: the edit still waiting to be sent, else the settings fetched last.
std::optional<Json> read_kept_settings() {
  if (auto unsent = read_cache(offline::settings_to_send_path())) return unsent;
  return read_cache(settings_cache_path());
}

void keep_unsent_edit(std::string edit) {
  write_cache(offline::settings_to_send_path(), edit);
  write_cache(settings_cache_path(), edit);
}

void write_account_caches(AccountView view, Json answer) {
  write_cache(account_cache_path(), compact(account_cache_json(view)));
  if (answer.is_object() && answer.contains("settings"))
    write_cache(settings_cache_path(), compact(answer["settings"]));
}

}  // namespace

// ---- the view ------------------------------------------------------------------------------

nlohmann::ordered_json account_view_json(const AccountView& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["signedIn"] = v.signedIn;
  j["email"] = opt(v.email);
  j["plan"] = opt(v.plan);
  j["words"] = nlohmann::ordered_json(v.words);
  j["off"] = opt(v.off);
  j["limited"] = opt(v.limited);
  j["planId"] = opt(v.planId);
  j["status"] = opt(v.status);
  j["renewsAt"] = opt(v.renewsAt);
  j["ending"] = opt(v.ending);
  j["plansOpen"] = opt(v.plansOpen);
  j["managed"] = opt(v.managed);
  j["announcement"] = opt(v.announcement);
  j["offline"] = v.offline;
  return j;
}

void fill_from_answer(AccountView& view, const Json& answer) {
  view.plan = shown_text(answer, "planLabel");
  view.words = answer.is_object() && answer.contains("words") ? answer["words"] : Json(nullptr);
  view.limited = bool_member(answer, "limited");
  if (view.limited == false) view.plan.reset();
  view.planId = text_member(answer, "plan");
  view.status = text_member(answer, "status");
  view.renewsAt.reset();
  if (answer.is_object() && answer.contains("renewsAt")) view.renewsAt = whole(answer["renewsAt"]);
  view.ending = bool_member(answer, "ending");
  view.plansOpen = bool_member(answer, "canPay");
  view.managed = bool_member(answer, "managed");
  view.announcement = shown_text(answer, "announcement");
}

void fill_from_cache(AccountView& view, const std::optional<Json>& cache) {
  view.offline = true;
  if (!cache) return;
  if (auto plan = text_member(*cache, "plan")) view.plan = std::move(plan);
  if (cache->is_object() && cache->contains("words") && !(*cache)["words"].is_null())
    view.words = (*cache)["words"];
  if (auto limited = bool_member(*cache, "limited")) view.limited = limited;
}

Json account_cache_json(const AccountView& view) {
  // Keys in alphabetical order, as nlohmann::json keeps them.
  Json j = Json::object();
  j["limited"] = view.limited ? Json(*view.limited) : Json(nullptr);
  j["plan"] = view.plan ? Json(*view.plan) : Json(nullptr);
  j["words"] = view.words;
  return j;
}

AccountStateLock lock_account_state() {
  return AccountStateLock(std::unique_lock(g_account_mutex), g_account);
}

void forget_account_view() {
  auto slot = lock_account_state();
  slot->view.reset();
}

std::optional<std::filesystem::path> account_cache_path() {
  auto dir = lib::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "account-cache.json";
}

std::optional<std::filesystem::path> settings_cache_path() {
  auto dir = lib::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings-cache.json";
}

AccountView read_account_cache(AccountView view) {
  fill_from_cache(view, read_cache(account_cache_path()));
  return view;
}

std::optional<AccountView> kept_account_view(bool signed_in) {
  auto slot = lock_account_state();
  if (slot->view && rt::mono_now() - slot->stored < kSnapshotLife &&
      slot->view->signedIn == signed_in)
    return slot->view;
  return std::nullopt;
}

namespace {

// Asks the service; without a token or an answer, the cache stands in. Awaited tasks are named
// first throughout: g++ 12 mishandles temporaries inside co_await expressions.
rt::Task<AccountView> ask_for_account(AccountView view) {
  auto asking = token_for(auth::MayPrompt::No);
  std::optional<std::string> token = co_await std::move(asking);
  std::optional<std::expected<net::Response, std::string>> answer;
  if (token) {
    auto sending = ask_service("GET", kMePath, std::move(*token), std::nullopt);
    answer = co_await std::move(sending);
  }
  if (!answer || !*answer) {
    auto reading = rt::blocking(&read_account_cache, std::move(view));
    view = co_await std::move(reading);
    co_return view;
  }
  std::optional<Json> body;
  if (is_2xx((*answer)->status)) body = parse_answer((*answer)->body);
  if (body) {
    fill_from_answer(view, *body);
    auto writing = rt::blocking(&write_account_caches, view, std::move(*body));
    co_await std::move(writing);
  }
  co_return view;
}

}  // namespace

// GCC takes asio's coroutine frame allocation, inlined here, for a mismatched new and delete (a
// false positive, GCC bug 109224): drop the pragmas once the compiler no longer warns here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<AccountView> account_view(bool fresh) {
  auto starting = rt::blocking(&start_view);
  AccountView view = co_await std::move(starting);
  std::optional<AccountView> kept;
  if (!fresh) kept = kept_account_view(view.signedIn);
  if (!kept) {
    if (view.signedIn) {
      auto asking = ask_for_account(std::move(view));
      view = co_await std::move(asking);
    }
    if (!view.offline) store_snapshot(view);
    kept = std::move(view);
  }
  co_return std::move(*kept);
}
#pragma GCC diagnostic pop

void emit_account_view(shell::App* app, const AccountView& view) {
  if (app != nullptr) app->emit("settings:account", account_view_json(view));
}

void add_account_words(shell::App* app, std::uint64_t words) {
  AccountView changed;
  {
    auto slot = lock_account_state();
    if (!slot->view || !slot->view->words.is_object()) return;
    auto used = slot->view->words.find("used");
    if (used == slot->view->words.end()) return;
    auto before = whole(*used);
    if (!before) return;
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - *before;
    *used = *before + std::min(words, room);
    changed = *slot->view;
  }
  emit_account_view(app, changed);
}

// ---- commands ------------------------------------------------------------------------------

rt::Task<Answer> settings_account(std::optional<bool> fresh) {
  auto viewing = account_view(fresh.value_or(false));
  AccountView view = co_await std::move(viewing);
  co_return account_view_json(view);
}

rt::Task<Answer> settings_words() {
  auto asking = token_for(auth::MayPrompt::Yes);
  std::optional<std::string> token = co_await std::move(asking);
  if (!token) co_return std::unexpected(std::string("Sign in to see these settings."));
  auto sending = ask_service("GET", kMePath, std::move(*token), std::nullopt);
  auto answer = co_await std::move(sending);
  if (!answer) {
    auto reading = rt::blocking(&read_kept_settings);
    std::optional<Json> kept = co_await std::move(reading);
    if (kept) co_return std::move(*kept);
    co_return std::unexpected(std::string(
        "You're offline, so these could not be loaded yet. They load when you're back."));
  }
  if (!is_2xx(answer->status))
    co_return std::unexpected(std::string("These settings could not be loaded just now."));
  auto body = parse_answer(answer->body);
  if (!body) co_return std::unexpected(std::string("These settings could not be read."));
  co_return settings_member(*body);
}

rt::Task<Answer> settings_words_set(Json settings) {
  auto asking = token_for(auth::MayPrompt::Yes);
  std::optional<std::string> token = co_await std::move(asking);
  if (!token) co_return std::unexpected(std::string("Sign in to change these settings."));
  std::string body = compact(settings);
  auto sending = ask_service("PUT", kSettingsPath, std::move(*token), body);
  auto answer = co_await std::move(sending);
  if (!answer) {
    // Kept to be sent when the service answers again; the page treats it as saved.
    auto keeping = rt::blocking(&keep_unsent_edit, std::move(body));
    co_await std::move(keeping);
    co_return settings;
  }
  if (!is_2xx(answer->status))
    co_return std::unexpected(std::string("The change was not saved just now."));
  auto reply = parse_answer(answer->body);
  if (!reply) co_return std::unexpected(std::string("The answer could not be read."));
  co_return settings_member(*reply);
}

}  // namespace tolvi::settings_window
