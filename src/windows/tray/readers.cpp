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
// Whether the last read without an answer found the keyring not answering at all, rather than
// refusing (locked, or no keyring there). Before the keyring's first answer, the session is then
// taken to be there: a keyring slow to come up at a login is no sign-out, and the service's
// answer to the first request says whether the session is still good.
std::atomic<bool> g_keyring_unanswered{false};

// A read of whether a session is stored: none when the keyring gave no answer.
struct SessionRead {
  std::optional<bool> stored;
  bool unanswered = false;  // no answer, for want of one from the keyring
};

SessionRead no_answer(const auth::KeychainValue& value) {
  return {std::nullopt, value.unanswered};
}

// A usable access token answers first: once read it is known without the keyring (the first
// read, at start, makes it so), and a keyring that stops answering later holds up no dictation
// while it lasts.
SessionRead read_signed_in() {
  const auth::KeychainValue access = auth::read_access_token(auth::MayPrompt::No);
  if (access.kind == auth::KeychainValue::Kind::Found) return {true};
  // The refresh token's read would wait out the same keyring again.
  if (access.kind == auth::KeychainValue::Kind::Err && access.unanswered) return no_answer(access);
  const auth::KeychainValue refresh =
      auth::read_session_value(auth::kRefreshTokenEntry, auth::MayPrompt::No);
  if (refresh.kind == auth::KeychainValue::Kind::Found) return {true};
  if (refresh.kind == auth::KeychainValue::Kind::Err) return no_answer(refresh);
  return {false};
}

// Without an answer now: the last answer, or before any, whether the keyring did not answer.
bool taken_signed_in() {
  const int last = g_last_signed_in.load();
  if (last >= 0) return last == 1;
  return g_keyring_unanswered.load();
}

bool signed_in_from(const SessionRead& read) {
  if (!read.stored) {
    g_keyring_unanswered.store(read.unanswered);
    return taken_signed_in();
  }
  g_last_signed_in.store(*read.stored ? 1 : 0);
  return *read.stored;
}

std::optional<std::string> last_email() {
  std::lock_guard lock(g_last_email_mutex);
  return g_last_email;
}

}  // namespace

bool is_signed_in() {
  return signed_in_from(read_signed_in());
}

bool is_signed_in_at_key_down() {
  static auto* thread = new util::AskingThread<bool>(
      "signed-in", [] { return is_signed_in(); },
      kKeyDownReadLimit);  // never destroyed: its thread outlives every static
  // A read that began a moment ago is as good as a new one.
  if (auto answer = thread->ask(false)) return *answer;
  return taken_signed_in();
}

AccountState read_account_state() {
  AccountState account;
  const SessionRead read = read_signed_in();
  account.signed_in = signed_in_from(read);
  account.unanswered = !read.stored && read.unanswered;
  // A keyring that gave no answer is not kept waiting on again for the e-mail.
  account.email = read.stored ? signed_in_email() : last_email();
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
