// The four state readers: signed in, why dictation is off, the signed-in e-mail, and the number
// of saved dictations, and what they read last. Callable from any thread; none asks to unlock the
// keyring, since they run at key-down and in background steps where nobody may be there to
// answer.
#include <atomic>
#include <chrono>
#include <mutex>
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

// What the keyring said last about the session: -1 before its first answer, else 0 or 1; the
// e-mail of its access token; and the last count of saved dictations. A read the keyring did not
// answer (hung, or locked) says nothing about the session and leaves them as they were.
std::atomic<int> g_last_signed_in{-1};
std::mutex g_last_email_mutex;
std::optional<std::string> g_last_email;
std::atomic<std::size_t> g_last_saved{0};

// Whether a session is stored; none when the keyring did not answer. A usable access token
// answers first: once read it is known without the keyring (the first read, at start, makes it
// so), and a keyring that stops answering later holds up no dictation while it lasts.
std::optional<bool> read_signed_in() {
  if (auth::current_access_token(auth::MayPrompt::No)) return true;
  const auth::KeychainValue refresh =
      auth::read_session_value(auth::kRefreshTokenEntry, auth::MayPrompt::No);
  if (refresh.kind == auth::KeychainValue::Kind::Found) return true;
  if (refresh.kind == auth::KeychainValue::Kind::Err) return std::nullopt;
  return false;
}

}  // namespace

bool is_signed_in() {
  if (const std::optional<bool> answer = read_signed_in()) {
    g_last_signed_in.store(*answer ? 1 : 0);
    return *answer;
  }
  return g_last_signed_in.load() == 1;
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
  const auth::KeychainValue token =
      auth::read_session_value(auth::kAccessTokenEntry, auth::MayPrompt::No);
  std::lock_guard lock(g_last_email_mutex);
  if (token.kind == auth::KeychainValue::Kind::Err) return g_last_email;
  g_last_email.reset();
  if (token.kind == auth::KeychainValue::Kind::Found) g_last_email = email_in_token(token.text);
  return g_last_email;
}

std::size_t saved_count() {
  const std::size_t count = offline::saved_count();
  g_last_saved.store(count);
  return count;
}

std::optional<AccountState> last_account_state() {
  const int signed_in = g_last_signed_in.load();
  if (signed_in < 0) return std::nullopt;
  AccountState account;
  account.signed_in = signed_in == 1;
  std::lock_guard lock(g_last_email_mutex);
  account.email = g_last_email;
  return account;
}

std::size_t last_saved_count() {
  return g_last_saved.load();
}

}  // namespace tolvi::tray
