// The signed-in session: the usable access token, the refresh and forgetting the session.

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <mutex>

#include "account/secure_store.h"
#include "account/token_override.h"
#include "account/token_text.h"
#include "build_config.h"
#include "net/origin.h"
#include "net/service.h"
#include "rt/clock.h"
#include "util/encoding.h"
#include "util/strict_json.h"
#include "util/unicode.h"

namespace tolvi::auth {
namespace {

constexpr std::int64_t kExpiryMarginS = 60;
constexpr std::chrono::seconds kRefreshTimeout{20};
constexpr std::string_view kNoSession = "there is no session to refresh";

// Bumped each time the session is forgotten or a sign-in stores a new one. A refresh notes it
// before its request and stores or forgets nothing when it changed meanwhile: a sign-out during
// a refresh must stay a sign-out, and a sign-in must not be overwritten by the older session's
// tokens. The mutex makes the check and the store one step against a concurrent change.
std::atomic<std::uint64_t> g_session_generation{0};
std::mutex& session_mutex() {
  static std::mutex m;
  return m;
}

// The access token last read from or stored in the secure store, while it may still be usable:
// a keyring that stops answering (hung, or an unlock prompt left standing) then holds up no
// request while the token lasts. Kept with the place it came from (the store's account and its
// vault file), and dropped whenever the session is forgotten or replaced.
struct RememberedToken {
  std::string where;
  std::string token;
  std::uint64_t generation = 0;
};
std::mutex g_remembered_mutex;
std::optional<RememberedToken> g_remembered;

std::string token_place(std::string_view account) {
  const auto vault = vault_path(build::kAppIdentifier, account);
  return fmt::format("{}\n{}", account, vault ? vault->string() : std::string());
}

// Remembers `token` as the stored one, unless the session was forgotten or replaced since
// `generation` was read.
void remember_token(std::string_view account, std::string token, std::uint64_t generation) {
  std::lock_guard lock(g_remembered_mutex);
  if (g_session_generation.load() != generation) return;
  g_remembered = RememberedToken{token_place(account), std::move(token), generation};
}

std::optional<std::string> remembered_token(std::string_view account) {
  std::lock_guard lock(g_remembered_mutex);
  if (!g_remembered || g_remembered->generation != g_session_generation.load() ||
      g_remembered->where != token_place(account))
    return std::nullopt;
  return g_remembered->token;
}

void forget_remembered_token() {
  std::lock_guard lock(g_remembered_mutex);
  g_remembered.reset();
}

// A delete that fails (most often a keyring that does not answer) ends it there, with the reason:
// the keyring is not kept waiting on again for the other entry.
WriteResult forget_session_locked() {
  g_session_generation.fetch_add(1);
  forget_remembered_token();
  for (auto entry : {kAccessTokenEntry, kRefreshTokenEntry}) {
    auto account = session_account(entry);
    if (!account) continue;
    if (auto deleted = keychain_delete(build::kAppIdentifier, *account); !deleted) return deleted;
  }
  return {};
}

std::string trim_copy(std::string_view s) {
  return std::string(util::trim_white_space(s));
}

std::string base_without_slash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

struct Refreshed {
  std::string token;
  std::optional<std::string> refresh_token;
};

std::expected<Refreshed, std::string> parse_refreshed(std::string_view body) {
  auto doc = util::parse_strict_json(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("the answer is not a JSON object");
  auto token = doc->find("token");
  if (token == doc->end()) return std::unexpected("missing field `token`");
  auto token_text = util::json_string(*token);
  if (!token_text) return std::unexpected(fmt::format("`token`: {}", token_text.error()));
  Refreshed r{std::move(*token_text), std::nullopt};
  if (auto rt = doc->find("refreshToken"); rt != doc->end()) {
    auto text = util::json_optional_string(*rt);
    if (!text) return std::unexpected(fmt::format("`refreshToken`: {}", text.error()));
    r.refresh_token = std::move(*text);
  }
  return r;
}

}  // namespace

std::expected<std::string, std::string> session_account(std::string_view entry) {
  return fmt::format("{}@{}", entry, lib::api_origin());
}

KeychainValue read_session_value(std::string_view entry, MayPrompt prompt) {
  auto account = session_account(entry);
  if (!account) return KeychainValue::err(std::move(account.error()));
  return keychain_read(build::kAppIdentifier, *account, prompt);
}

std::optional<std::string> read_session_entry(std::string_view entry, MayPrompt prompt) {
  auto value = read_session_value(entry, prompt);
  if (value.kind != KeychainValue::Kind::Found) return std::nullopt;
  return std::move(value.text);
}

WriteResult write_session_entry(std::string_view entry, std::string_view text) {
  auto account = session_account(entry);
  if (!account) return std::unexpected(account.error());
  return keychain_write(build::kAppIdentifier, *account, text);
}

WriteResult store_tokens(std::string_view access_token,
                         std::optional<std::string_view> refresh_token) {
  const std::uint64_t generation = g_session_generation.load();
  if (auto r = write_session_entry(kAccessTokenEntry, access_token); !r) return r;
  if (auto account = session_account(kAccessTokenEntry))
    remember_token(*account, std::string(access_token), generation);
  if (refresh_token) return write_session_entry(kRefreshTokenEntry, *refresh_token);
  return {};
}

WriteResult store_new_session(std::string_view access_token,
                              std::optional<std::string_view> refresh_token) {
  std::lock_guard lock(session_mutex());
  g_session_generation.fetch_add(1);
  return store_tokens(access_token, refresh_token);
}

namespace {

// The JSON object between a token's first and second "." (base64url, no padding); none when the
// token carries none.
std::optional<util::Json> token_payload(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  if (auto second = payload.find('.'); second != std::string_view::npos) {
    payload = payload.substr(0, second);
  }
  auto bytes = util::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto doc = util::parse_strict_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::optional<std::int64_t> token_expiry(std::string_view token) {
  auto doc = token_payload(token);
  if (!doc) return std::nullopt;
  auto exp = doc->find("exp");
  if (exp == doc->end()) return std::nullopt;
  auto n = util::json_signed(*exp, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max());
  if (!n) return std::nullopt;
  return *n;
}

std::optional<std::string> token_email(std::string_view token) {
  auto doc = token_payload(token);
  if (!doc) return std::nullopt;
  auto email = doc->find("email");
  if (email == doc->end() || !email->is_string()) return std::nullopt;
  return email->get<std::string>();
}

namespace {

// Whether a stored access token may be sent now: fit to stand in a header (a stored token that
// cannot is never handed out as a bearer) and more than a minute from its expiry.
bool usable_now(const std::string& token) {
  if (!text::is_header_value(token)) return false;
  auto exp = token_expiry(token);
  if (!exp) return false;
  const std::int64_t wall_ms = rt::wall_ms();
  const std::int64_t now_s = wall_ms < 0 ? 0 : wall_ms / 1000;
  return *exp > now_s + kExpiryMarginS;
}

}  // namespace

KeychainValue read_access_token(MayPrompt prompt) {
  if (const std::string* token = lib::token_override()) return KeychainValue::found(*token);
  auto account = session_account(kAccessTokenEntry);
  if (!account) return KeychainValue::err(std::move(account.error()));
  if (auto known = remembered_token(*account); known && usable_now(*known))
    return KeychainValue::found(std::move(*known));
  const std::uint64_t generation = g_session_generation.load();
  KeychainValue token = read_session_value(kAccessTokenEntry, prompt);
  if (token.kind != KeychainValue::Kind::Found) return token;
  if (!usable_now(token.text)) return KeychainValue::not_found();
  remember_token(*account, token.text, generation);
  return token;
}

std::optional<std::string> current_access_token(MayPrompt prompt) {
  KeychainValue token = read_access_token(prompt);
  if (token.kind != KeychainValue::Kind::Found) return std::nullopt;
  return std::move(token.text);
}

WriteResult forget_session() {
  std::lock_guard lock(session_mutex());
  return forget_session_locked();
}

namespace {

// The whole refresh, on a blocking thread: the store and the request both block.
RefreshOutcome refresh_blocking(std::string api_base, MayPrompt prompt) {
  // The self-test's token is the process's only token: there is nothing to refresh.
  if (lib::token_override()) return RefreshOutcome::ended(std::string(kNoSession));
  const std::uint64_t generation = g_session_generation.load();
  auto refresh_token = read_session_entry(kRefreshTokenEntry, prompt);
  if (!refresh_token) {
    // Signed out elsewhere (another copy of the program): the token known here goes too.
    forget_remembered_token();
    return RefreshOutcome::ended(std::string(kNoSession));
  }
  if (!text::is_header_value(*refresh_token)) {
    return RefreshOutcome::failed(
        "the sign-in server could not be reached: the stored refresh token is not a valid "
        "header value");
  }

  net::Request request;
  request.method = "POST";
  request.url = base_without_slash(std::move(api_base)) + "/api/v1/auth/refresh";
  request.headers = {{"X-Refresh-Token", *refresh_token}};
  request.timeout = kRefreshTimeout;
  auto answer = lib::shared_http_client().send(request);
  if (!answer) {
    return RefreshOutcome::failed(
        fmt::format("the sign-in server could not be reached: {}", answer.error()));
  }

  if (answer->status >= 200 && answer->status < 300) {
    auto refreshed = parse_refreshed(answer->body);
    if (!refreshed) {
      return RefreshOutcome::failed(
          fmt::format("the refresh response could not be read: {}", refreshed.error()));
    }
    {
      std::lock_guard lock(session_mutex());
      if (g_session_generation.load() == generation) {
        std::optional<std::string_view> next_refresh;
        if (refreshed->refresh_token) next_refresh = *refreshed->refresh_token;
        if (auto stored = store_tokens(refreshed->token, next_refresh); !stored) {
          return RefreshOutcome::ended(stored.error());
        }
        return RefreshOutcome::renewed(std::move(refreshed->token));
      }
    }
    // Signed out, or signed in anew, while the request was in flight: the answer is dropped and
    // the session stored now stands.
    if (auto token = current_access_token(prompt)) return RefreshOutcome::renewed(*token);
    return RefreshOutcome::ended(std::string(kNoSession));
  }

  const std::string body = trim_copy(util::utf8_lossy(answer->body));
  if (answer->status == 400 || answer->status == 401 || answer->status == 403) {
    {
      std::lock_guard lock(session_mutex());
      // Already forgotten meanwhile (and perhaps signed in again since): leave the entries be.
      if (g_session_generation.load() == generation) (void)forget_session_locked();
    }
    return RefreshOutcome::ended(
        fmt::format("the session has ended \u2014 sign in again ({})", body));
  }
  return RefreshOutcome::failed(fmt::format(
      "the sign-in server answered {} \u2014 will try again ({})", answer->status, body));
}

}  // namespace

rt::Task<RefreshOutcome> refresh_session(std::string api_base, MayPrompt prompt) {
  // Named first: g++ 12 may destroy a temporary in a co_await expression twice.
  auto job = [api_base = std::move(api_base), prompt]() mutable {
    return refresh_blocking(std::move(api_base), prompt);
  };
  auto task = rt::blocking(std::move(job));
  co_return co_await std::move(task);
}

}  // namespace tolvi::auth
