#include "account/secure_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "util/encoding.h"
#include "util/gobj.h"
#include "util/unicode.h"

// Boxed types of the keyring code for the program's ownership handles.
namespace tolvi::util {
template <>
struct RefTraits<SecretValue> {
  static SecretValue* ref(SecretValue* p) { return secret_value_ref(p); }
  static SecretValue* sink(SecretValue* p) { return p; }
  static void unref(SecretValue* p) { secret_value_unref(p); }
};
template <>
struct RefTraits<GHashTable> {
  static GHashTable* ref(GHashTable* p) { return g_hash_table_ref(p); }
  static GHashTable* sink(GHashTable* p) { return p; }
  static void unref(GHashTable* p) { g_hash_table_unref(p); }
};
}  // namespace tolvi::util

namespace tolvi::auth {
namespace {

using util::GErrorOut;
using util::Ref;

// ---------------------------------------------------------------------------------------------
// The keyring, through libsecret.

const SecretSchema* schema() {
  static const SecretSchema* s = secret_schema_new(
      "org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
      SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return s;
}

std::string error_text(const GErrorOut& error, std::string_view fallback) {
  return error ? error->message : std::string(fallback);
}

// Whether `error` says the keyring did not answer in time.
bool timed_out(const GErrorOut& error) {
  return error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

// Keyring calls waiting for their answer now, the connection's included.
std::atomic<int> g_calls_under_way{0};
struct CallUnderWay {
  CallUnderWay() { g_calls_under_way.fetch_add(1); }
  ~CallUnderWay() { g_calls_under_way.fetch_sub(1); }
  CallUnderWay(const CallUnderWay&) = delete;
  CallUnderWay& operator=(const CallUnderWay&) = delete;
};

// Why the keyring could not be asked: its description, and whether it did not answer in time
// (rather than refused, or is not there).
struct KeyringFailure {
  std::string text;
  bool unanswered = false;
};

// The secret-store client: opened at first use and kept once open. A failed opening is tried
// again at the next use (a keyring slow to come up at a login answers later); calls made while
// an opening is under way take its outcome instead of each waiting out one of their own.
struct KeyringClient {
  std::mutex mutex;
  std::condition_variable ended;
  SecretService* service = nullptr;
  bool opening = false;
  std::uint64_t openings = 0;  // openings ended so far
  KeyringFailure failure;      // why the last one failed
};

std::expected<SecretService*, KeyringFailure> keyring_client() {
  // Never destroyed: a thread may still wait for the keyring while the process exits.
  static auto* client = new KeyringClient;
  std::unique_lock lock(client->mutex);
  if (client->service) return client->service;
  if (client->opening) {
    const std::uint64_t ended = client->openings;
    client->ended.wait(lock, [&] { return client->openings != ended; });
    if (client->service) return client->service;
    return std::unexpected(client->failure);
  }
  client->opening = true;
  lock.unlock();
  GErrorOut error;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  lock.lock();
  client->opening = false;
  ++client->openings;
  client->service = service;
  if (!service) {
    client->failure = {error_text(error, "the secret service could not be opened"),
                       timed_out(error)};
  }
  client->ended.notify_all();
  if (!service) return std::unexpected(client->failure);
  return service;
}

// The lookup attributes of one entry.
Ref<GHashTable> attributes(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  return Ref<GHashTable>::adopt(
      secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
}

// A list of found items, each holding a reference.
struct ItemListDeleter {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListDeleter>;

struct KeyringAnswer {
  enum class Kind { Value, NoEntry, Failure } kind;
  std::string text;         // the value, or the failure's description
  bool unanswered = false;  // a Failure for want of an answer
};


KeyringAnswer keyring_get(std::string_view service, std::string_view account, MayPrompt prompt) {
  const CallUnderWay call;
  const auto client = keyring_client();
  if (!client) {
    return {KeyringAnswer::Kind::Failure, client.error().text, client.error().unanswered};
  }
  auto attrs = attributes(service, account);
  GErrorOut error;
  // Without the unlock flag a locked item is still found, with no secret loaded.
  int flags = SECRET_SEARCH_LOAD_SECRETS;
  if (prompt == MayPrompt::Yes) flags |= SECRET_SEARCH_UNLOCK;
  ItemList items(secret_service_search_sync(*client, schema(), attrs.get(),
                                            static_cast<SecretSearchFlags>(flags), nullptr,
                                            error.out()));
  if (error) return {KeyringAnswer::Kind::Failure, error_text(error, ""), timed_out(error)};
  if (!items) return {KeyringAnswer::Kind::NoEntry, {}};
  KeyringAnswer answer{KeyringAnswer::Kind::Failure, {}};
  auto value = Ref<SecretValue>::adopt(secret_item_get_secret(SECRET_ITEM(items->data)));
  if (!value) {
    // The item is there but stayed locked: that is no answer, not a missing entry.
    answer.text = "the keyring item is locked";
  } else {
    gsize len = 0;
    const gchar* bytes = secret_value_get(value.get(), &len);
    std::string_view secret(bytes ? bytes : "", bytes ? len : 0);
    if (util::utf8_error_at(secret)) {
      answer.text = "the keyring item does not hold UTF-8 text";
    } else {
      answer = {KeyringAnswer::Kind::Value, std::string(secret)};
    }
  }
  return answer;
}

// Success, or the keyring's own description of why it refused.
std::expected<void, std::string> keyring_set(std::string_view service, std::string_view account,
                                             std::string_view secret, MayPrompt prompt) {
  const CallUnderWay call;
  const auto client = keyring_client();
  if (!client) return std::unexpected(client.error().text);
  if (prompt == MayPrompt::No) {
    // Storing into a missing or locked default collection opens a prompt, and the store then
    // waits for an answer with no limit: work in the background would never end.
    GErrorOut lookup;
    auto collection = Ref<SecretCollection>::adopt(secret_collection_for_alias_sync(
        *client, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, lookup.out()));
    if (!collection) return std::unexpected(error_text(lookup, "there is no default keyring"));
    if (secret_collection_get_locked(collection.get()))
      return std::unexpected(std::string("the keyring is locked"));
  }
  auto attrs = attributes(service, account);
  const std::string label = fmt::format("{} {}", service, account);
  auto value = Ref<SecretValue>::adopt(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GErrorOut error;
  gboolean ok =
      secret_service_store_sync(*client, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                label.c_str(), value.get(), nullptr, error.out());
  if (!ok) return std::unexpected(error_text(error, "the keyring refused the secret"));
  return {};
}

// Success when the items are gone or there were none; the keyring's own description of why it
// failed otherwise (a keyring that does not answer leaves them in place, even when it did not
// answer its opening). Without a keyring there is nothing in it to delete.
std::expected<void, std::string> keyring_clear(std::string_view service,
                                               std::string_view account) {
  const CallUnderWay call;
  const auto client = keyring_client();
  if (!client && client.error().unanswered) return std::unexpected(client.error().text);
  if (!client) return {};
  auto attrs = attributes(service, account);
  GErrorOut error;
  secret_service_clear_sync(*client, schema(), attrs.get(), nullptr, error.out());
  if (error) return std::unexpected(error_text(error, ""));
  return {};
}

// ---------------------------------------------------------------------------------------------
// The vault files.

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

struct VaultRead {
  bool exists = false;
  std::expected<std::string, std::string> text;
};

VaultRead vault_read(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {false, ""};
  // A symbolic link in place of the file is refused (O_NOFOLLOW), never read through.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {true, std::unexpected(errno_text(errno))};
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return {true, std::unexpected(errno_text(err))};
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (auto at = util::utf8_error_at(bytes)) {
    return {true, std::unexpected(fmt::format("invalid utf-8 sequence at byte {}", *at))};
  }
  return {true, std::move(bytes)};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the secret beside the file, flushes it and renames it into place: a write cut short
// never leaves a half-written secret (a torn history key would make every sealed file
// unreadable). The file is created 0600 and a symbolic link at the path is replaced, never
// followed. Answers the system error's text on failure.
std::expected<void, std::string> vault_write(const std::filesystem::path& path,
                                             std::string_view secret) {
  std::string tmp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  int err = 0;
  if (::fchmod(fd, 0600) != 0 || !write_all(fd, secret) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

bool keyring_call_under_way() {
  return g_calls_under_way.load() > 0;
}

std::optional<std::filesystem::path> vault_path(std::string_view service,
                                                std::string_view account) {
  std::string joined;
  joined.reserve(service.size() + 1 + account.size());
  joined.append(service).push_back('\n');
  joined.append(account);
  const auto digest = util::sha256(joined);
  const std::string hex = util::hex_encode(std::span(digest).first(16));
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share" / "Brov Dictation" / "vault" /
         (hex + ".bin");
}

KeychainValue keychain_read(std::string_view service, std::string_view account, MayPrompt prompt) {
  KeyringAnswer keyring = keyring_get(service, account, prompt);
  std::optional<VaultRead> vault;
  if (auto path = vault_path(service, account)) vault = vault_read(*path);

  if (keyring.kind == KeyringAnswer::Kind::Value) return KeychainValue::found(keyring.text);
  if (vault && vault->exists) {
    if (vault->text) return KeychainValue::found(std::move(*vault->text));
    return KeychainValue::err(std::move(vault->text.error()));
  }
  if (keyring.kind == KeyringAnswer::Kind::NoEntry) return KeychainValue::not_found();
  if (keyring.unanswered) return KeychainValue::no_answer("the keychain did not answer");
  return KeychainValue::err("the keychain could not be read");
}

WriteResult keychain_write(std::string_view service, std::string_view account,
                           std::string_view secret, MayPrompt prompt) {
  auto path = vault_path(service, account);
  auto keyring = keyring_set(service, account, secret, prompt);
  if (keyring) {
    if (path) ::unlink(path->c_str());
    return {};
  }
  const std::string& refused = keyring.error();
  if (!path) {
    return std::unexpected(
        fmt::format("the keychain refused ({}) and there is no app data folder", refused));
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (auto written = vault_write(*path, secret); !written) {
    return std::unexpected(fmt::format("the keychain refused ({}), and so did {}: {}", refused,
                                       path->string(), written.error()));
  }
  return {};
}

WriteResult keychain_delete(std::string_view service, std::string_view account) {
  WriteResult result;
  if (auto cleared = keyring_clear(service, account); !cleared) {
    result = std::unexpected(fmt::format("the keychain did not delete it ({})", cleared.error()));
  }
  if (auto path = vault_path(service, account); path && ::unlink(path->c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT && result) {
      result = std::unexpected(
          fmt::format("{} could not be removed: {}", path->string(), errno_text(err)));
    }
  }
  return result;
}

}  // namespace tolvi::auth
