#include <glib.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/secure_store.h"
#include "build_config.h"
#include "account/saved_dictations.h"
#include "account/sealed.h"
#include "app/startup.h"
#include "keyring/keyring_helpers.h"
#include "net/origin.h"
#include "support/lines.h"

namespace {

namespace fs = std::filesystem;
using tolvi::auth::KeychainValue;

const std::string kService = tolvi::build::kAppIdentifier;

fs::path vault_dir() {
  return fs::path(std::getenv("HOME")) / ".local" / "share" / "Brov Dictation" / "vault";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What another keyring client (secret-tool) finds under the service and account attributes.
std::optional<std::string> secret_tool_lookup(const std::string& account) {
  const char* argv[] = {"secret-tool", "lookup",        "service", kService.c_str(),
                        "account",     account.c_str(), nullptr};
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, &out, nullptr, &status, nullptr)) {
    return std::nullopt;
  }
  std::string text = out ? out : "";
  g_free(out);
  if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

using tolvi::testing::lock_default_collection;

std::vector<fs::path> vault_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(vault_dir(), ec)) out.push_back(e.path());
  return out;
}

// The keyring is unreachable for the rest of this process.
void cut_the_bus() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
}

TEST(Keyring, StoresReadsAndDeletesUnderServiceAndAccount) {
  const std::string account = "access_token@https://api.example.test:8443";
  const std::string secret = " a.b.c with spaces\n";  // kept exactly, no trimming
  EXPECT_EQ(tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes),
            KeychainValue::not_found());

  ASSERT_TRUE(tolvi::auth::keychain_write(kService, account, secret));
  EXPECT_EQ(tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes),
            KeychainValue::found(secret));
  EXPECT_EQ(secret_tool_lookup(account), secret);
  EXPECT_TRUE(vault_files().empty());

  ASSERT_TRUE(tolvi::auth::keychain_write(kService, account, "second"));
  EXPECT_EQ(tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes),
            KeychainValue::found("second"));

  EXPECT_TRUE(tolvi::auth::keychain_delete(kService, account));
  EXPECT_EQ(tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes),
            KeychainValue::not_found());
  EXPECT_EQ(secret_tool_lookup(account), std::nullopt);
  EXPECT_TRUE(tolvi::auth::keychain_delete(kService, account));  // nothing there: no failure
}

TEST(Keyring, KeyringValueWinsOverAStaleVaultFile) {
  const std::string account = "refresh_token@https://api.example.test";
  auto path = tolvi::auth::vault_path(kService, account);
  ASSERT_TRUE(path);
  fs::create_directories(path->parent_path());
  std::ofstream(*path, std::ios::binary) << "\xff\xfe stale and not UTF-8";
  // With no keyring value the vault file decides, and it is not text.
  EXPECT_EQ(tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes).kind,
            KeychainValue::Kind::Err);

  ASSERT_TRUE(tolvi::auth::keychain_write(kService, account, "fresh"));
  EXPECT_FALSE(fs::exists(*path)) << "a keyring write removes the pair's vault file";
  std::ofstream(*path, std::ios::binary) << "stale";
  EXPECT_EQ(tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes),
            KeychainValue::found("fresh"));

  EXPECT_TRUE(tolvi::auth::keychain_delete(kService, account));
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_EQ(tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes),
            KeychainValue::not_found());
}

TEST(Keyring, WithoutABusSecretsGoToThePrivateVaultFile) {
  cut_the_bus();
  const std::string account = "access_token@https://api.example.test";
  EXPECT_EQ(tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes),
            KeychainValue::err("the keychain could not be read"));

  ASSERT_TRUE(tolvi::auth::keychain_write(kService, account, "secret-bytes"));
  auto files = vault_files();
  ASSERT_EQ(files.size(), 1u) << "no temporary file is left behind";
  const std::string name = files[0].filename().string();
  EXPECT_EQ(name.size(), 36u);
  EXPECT_TRUE(name.ends_with(".bin"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(files[0], tolvi::auth::vault_path(kService, account));
  struct stat st;
  ASSERT_EQ(::lstat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(files[0]), "secret-bytes");
  EXPECT_EQ(tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes),
            KeychainValue::found("secret-bytes"));

  // Overwriting keeps the file private and whole.
  ASSERT_TRUE(tolvi::auth::keychain_write(kService, account, "second"));
  EXPECT_EQ(slurp(files[0]), "second");
  ASSERT_EQ(::lstat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_TRUE(tolvi::auth::keychain_delete(kService, account));
  EXPECT_TRUE(vault_files().empty());
}

// A keyring that could not be reached at first (one slow to come up at a login) is used once it
// can be: the next use opens the client again.
TEST(Keyring, AClientThatCouldNotBeOpenedIsTriedAgainAtTheNextUse) {
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  cut_the_bus();
  EXPECT_EQ(tolvi::auth::keychain_read(kService, "a", tolvi::auth::MayPrompt::Yes),
            KeychainValue::err("the keychain could not be read"));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ASSERT_TRUE(tolvi::auth::keychain_write(kService, "a", "b"));
  EXPECT_EQ(secret_tool_lookup("a"), "b");
  EXPECT_TRUE(vault_files().empty());
  EXPECT_EQ(tolvi::auth::keychain_read(kService, "a", tolvi::auth::MayPrompt::Yes),
            KeychainValue::found("b"));
}

// A delete the keyring did not answer, not even when asked to open, is no success: the secret is
// still there, and a sign-out must not say it is done.
TEST(Keyring, ADeleteTheKeyringDidNotAnswerIsNoSuccess) {
  ASSERT_EQ(std::system(("printf b | secret-tool store --label=t service '" + kService +
                         "' account a")
                            .c_str()),
            0);
  const pid_t daemon = tolvi::testing::keyring_daemon_pid();
  ASSERT_GT(daemon, 0);
  {
    tolvi::testing::Stopped keyring(daemon);
    ASSERT_TRUE(keyring.ok());
    EXPECT_FALSE(tolvi::auth::keychain_delete(kService, "a"));
  }
  EXPECT_EQ(secret_tool_lookup("a"), "b");
}

TEST(Keyring, VaultNeverFollowsASymbolicLink) {
  cut_the_bus();
  const std::string account = "dictation_history_key";
  auto path = tolvi::auth::vault_path(kService, account);
  ASSERT_TRUE(path);
  fs::create_directories(path->parent_path());
  const fs::path elsewhere = fs::path(std::getenv("HOME")) / "elsewhere";
  std::ofstream(elsewhere) << "do not touch";
  fs::create_symlink(elsewhere, *path);

  EXPECT_EQ(tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes).kind,
            KeychainValue::Kind::Err);
  ASSERT_TRUE(tolvi::auth::keychain_write(kService, account, "mine"));
  EXPECT_EQ(slurp(elsewhere), "do not touch");
  EXPECT_FALSE(fs::is_symlink(*path));
  EXPECT_EQ(slurp(*path), "mine");
}

TEST(Keyring, WithoutHomeARefusedWriteHasNowhereToGo) {
  cut_the_bus();
  ::unsetenv("HOME");
  EXPECT_EQ(tolvi::auth::vault_path(kService, "x"), std::nullopt);
  auto written = tolvi::auth::keychain_write(kService, "x", "y");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("the keychain refused ("));
  EXPECT_TRUE(written.error().ends_with(") and there is no app data folder"));
  EXPECT_GT(written.error().size(), std::string("the keychain refused () and there is no app data "
                                                "folder")
                                        .size());
  EXPECT_EQ(tolvi::auth::keychain_read(kService, "x", tolvi::auth::MayPrompt::Yes),
            KeychainValue::err("the keychain could not be read"));
}

TEST(Keyring, VaultFileNameIsTheDigestOfServiceAndAccount) {
  // SHA-256("dev.brov.dictation\ndictation_history_key"), first 16 bytes.
  auto path = tolvi::auth::vault_path("dev.brov.dictation", "dictation_history_key");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), vault_dir());
  EXPECT_EQ(path->filename(), "69aa0241738ffde1311cfdd8c607654a.bin");
}

TEST(Keyring, ALockedCollectionRefusesAndTheVaultTakesOver) {
  const std::string kept = "access_token@https://api.example.test";
  ASSERT_TRUE(tolvi::auth::keychain_write(kService, kept, "in the keyring"));
  lock_default_collection();

  // An item that is there but locked is no answer, not a missing entry.
  EXPECT_EQ(tolvi::auth::keychain_read(kService, kept, tolvi::auth::MayPrompt::Yes),
            KeychainValue::err("the keychain could not be read"));

  const std::string account = "refresh_token@https://api.example.test";
  ASSERT_TRUE(tolvi::auth::keychain_write(kService, account, "to the vault"));
  auto path = tolvi::auth::vault_path(kService, account);
  ASSERT_TRUE(path);
  EXPECT_EQ(slurp(*path), "to the vault");
  EXPECT_EQ(tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes),
            KeychainValue::found("to the vault"));
}

TEST(Keyring, ALaterKeyringWriteRemovesTheVaultFile) {
  const std::string account = "access_token@https://api.example.test";
  // An earlier run of the program found no keyring and used the vault.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cut_the_bus();
    ::_exit(tolvi::auth::keychain_write(kService, account, "from the vault") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto path = tolvi::auth::vault_path(kService, account);
  ASSERT_TRUE(path && fs::exists(*path));
  EXPECT_EQ(tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes),
            KeychainValue::found("from the vault"));

  ASSERT_TRUE(tolvi::auth::keychain_write(kService, account, "in the keyring"));
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_EQ(secret_tool_lookup(account), "in the keyring");
  EXPECT_EQ(tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes),
            KeychainValue::found("in the keyring"));
}

TEST(Keyring, CallsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &good] {
      const std::string account = "thread-" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        const std::string secret = account + "-" + std::to_string(i);
        if (tolvi::auth::keychain_write(kService, account, secret) &&
            tolvi::auth::keychain_read(kService, account, tolvi::auth::MayPrompt::Yes) ==
                KeychainValue::found(secret)) {
          ++good[t];
        }
      }
      tolvi::auth::keychain_delete(kService, account);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, std::vector<int>(8, 5));
  EXPECT_TRUE(vault_files().empty());
}

TEST(Keyring, SessionEntriesAreNamedByTheApiOrigin) {
  const std::string origin = tolvi::lib::api_origin();
  ASSERT_TRUE(origin.starts_with("https://"));
  EXPECT_EQ(tolvi::auth::session_account("access_token"), "access_token@" + origin);

  ASSERT_TRUE(tolvi::auth::store_tokens("access-1", "refresh-1"));
  EXPECT_EQ(secret_tool_lookup("access_token@" + origin), "access-1");
  EXPECT_EQ(secret_tool_lookup("refresh_token@" + origin), "refresh-1");
  // Without a refresh token the stored one stays.
  ASSERT_TRUE(tolvi::auth::store_tokens("access-2", std::nullopt));
  EXPECT_EQ(tolvi::auth::read_session_entry("access_token", tolvi::auth::MayPrompt::Yes),
            "access-2");
  EXPECT_EQ(tolvi::auth::read_session_entry("refresh_token", tolvi::auth::MayPrompt::Yes),
            "refresh-1");

  ASSERT_TRUE(tolvi::auth::keychain_write(kService, "dictation_history_key", "k"));
  EXPECT_TRUE(tolvi::auth::forget_session());
  EXPECT_EQ(secret_tool_lookup("access_token@" + origin), std::nullopt);
  EXPECT_EQ(secret_tool_lookup("refresh_token@" + origin), std::nullopt);
  EXPECT_EQ(secret_tool_lookup("dictation_history_key"), "k");
}

TEST(Keyring, AFailedAccessTokenWriteLeavesTheRefreshTokenAlone) {
  cut_the_bus();
  auto access = tolvi::auth::vault_path(kService, *tolvi::auth::session_account("access_token"));
  auto refresh = tolvi::auth::vault_path(kService, *tolvi::auth::session_account("refresh_token"));
  ASSERT_TRUE(access && refresh);
  fs::create_directories(*access);  // nothing can be written there
  auto stored = tolvi::auth::store_tokens("access-1", "refresh-1");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("the keychain refused (")) << stored.error();
  EXPECT_NE(stored.error().find(access->string() + ": "), std::string::npos) << stored.error();
  EXPECT_FALSE(fs::exists(*refresh));
}

class HistoryKeyInKeyring : public ::testing::Test {
 protected:
  tolvi::testing::LogCapture log_;
};

TEST_F(HistoryKeyInKeyring, MadeOnceOnFirstUseAndReadBack) {
  std::vector<std::optional<tolvi::dictation_history::HistoryKey>> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys) threads.emplace_back([&k] { k = tolvi::dictation_history::history_key(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(keys[0]);
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]) << "two first uses made two keys";

  auto stored = secret_tool_lookup("dictation_history_key");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 44u);
  EXPECT_EQ(tolvi::dictation_history::detail::parse_key_text(*stored), keys[0]);
  EXPECT_EQ(tolvi::dictation_history::history_key(), keys[0]);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(HistoryKeyInKeyring, ThePendingFolderComesWithTheKey) {
  auto dir = tolvi::offline::pending_dir(tolvi::auth::MayPrompt::Yes);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->folder, fs::path(std::getenv("HOME")) / ".local" / "share" / "Brov Dictation" /
                             "pending-dictations");
  EXPECT_FALSE(fs::exists(dir->folder)) << "nothing is made on disk before a save";
  EXPECT_EQ(tolvi::dictation_history::history_key(), dir->key);
  ::unsetenv("HOME");
  EXPECT_FALSE(tolvi::offline::pending_dir(tolvi::auth::MayPrompt::Yes));
}

TEST_F(HistoryKeyInKeyring, ABadEntryIsNeverReplaced) {
  for (std::string bad : {std::string(43, 'A'), std::string(24, 'A'), std::string(64, 'A')}) {
    ASSERT_TRUE(tolvi::auth::keychain_write(kService, "dictation_history_key", bad));
    log_.clear();
    EXPECT_EQ(tolvi::dictation_history::history_key(), std::nullopt);
    EXPECT_EQ(log_.lines(),
              std::vector<std::string>{
                  "[history] this computer's key is there and is not a key: nothing was "
                  "changed"});
    EXPECT_EQ(secret_tool_lookup("dictation_history_key"), bad);
  }
  // White space around a good key is fine.
  const std::string good = std::string(43, 'A') + "=";
  ASSERT_TRUE(tolvi::auth::keychain_write(kService, "dictation_history_key", " " + good + "\n"));
  auto key = tolvi::dictation_history::history_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, tolvi::dictation_history::HistoryKey{});
}

TEST_F(HistoryKeyInKeyring, ALockedKeyringMakesNoSecondKey) {
  auto first = tolvi::dictation_history::history_key();
  ASSERT_TRUE(first);
  lock_default_collection();
  log_.clear();
  EXPECT_EQ(tolvi::dictation_history::history_key(), std::nullopt);
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{
                "[history] this computer's key could not be read (the keychain could not "
                "be read): history and saved clips wait"});
  EXPECT_TRUE(vault_files().empty()) << "no fresh key may land in the vault";
}

}  // namespace
