// The four state readers: signed in, why dictation is off, the signed-in e-mail, and the number
// of saved dictations. Callable from any thread; none asks to unlock the keyring, since they run
// at key-down and in background steps where nobody may be there to answer.
#include <atomic>
#include <chrono>
#include <string_view>

#include "account/online.h"
#include "account/org_config.h"
#include "account/secure_store.h"
#include "util/asking_thread.h"
#include "util/encoding.h"
#include "util/strict_json.h"
#include "windows/tray/tray.h"

namespace tolvi::tray {
namespace {

// How long the key-down cue waits for the keyring before it takes the last answer.
constexpr std::chrono::milliseconds kKeyDownReadLimit{150};

// The answer of the last read of the session that ended: -1 before the first, else 0 or 1.
std::atomic<int> g_last_signed_in{-1};

}  // namespace

bool is_signed_in() {
  const bool signed_in =
      auth::read_session_entry(auth::kRefreshTokenEntry, auth::MayPrompt::No).has_value() ||
      auth::current_access_token(auth::MayPrompt::No).has_value();
  g_last_signed_in.store(signed_in ? 1 : 0);
  return signed_in;
}

bool is_signed_in_at_key_down() {
  static auto* thread = new util::AskingThread<bool>(
      "signed-in", [] { return is_signed_in(); },
      kKeyDownReadLimit);  // never destroyed: its thread outlives every static
  // A read that began a moment ago is as good as a new one.
  if (auto answer = thread->ask(false)) return *answer;
  return g_last_signed_in.load() == 1;
}

AccountState read_account_state() {
  AccountState account;
  account.signed_in = is_signed_in();
  account.email = signed_in_email();
  return account;
}

std::optional<std::string> dictation_off_reason() {
  const std::optional<assist::Config> config = assist::org_config();
  if (!config || !config->dictation_off()) return std::nullopt;
  return config->dictation.reason;
}

std::optional<std::string> email_in_token(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto payload = util::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  // Strict: a payload that names "email" twice says nothing certain.
  const auto doc = util::parse_strict_json(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto email = doc->find("email");
  if (email == doc->end() || !email->is_string()) return std::nullopt;
  return email->get<std::string>();
}

std::optional<std::string> signed_in_email() {
  const auto token = auth::read_session_entry(auth::kAccessTokenEntry, auth::MayPrompt::No);
  if (!token) return std::nullopt;
  return email_in_token(*token);
}

std::size_t saved_count() {
  return offline::saved_count();
}

}  // namespace tolvi::tray
