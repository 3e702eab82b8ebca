// The update road against the fake service over HTTPS: feeds, packages and minisign signatures
// made at test time, installs into a per-user folder in a throw-away HOME, and the restart caught
// by the test hook, which starts the new executable as a child with the same arguments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "dictation/hold.h"
#include "rt/runtime.h"
#include "support/lines.h"
#include "support/update_world.h"
#include "util/unique_fd.h"
#include "windows/update/update.h"

namespace tolvi::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvi::testing::LogCapture;
using tolvi::testing::UpdateWorld;

const std::vector<std::string> kOnlyOld = {"1.0.5", "current -> 1.0.5"};
const std::vector<std::string> kOldAndNew = {".lock", "1.0.5", "1.0.6", "current -> 1.0.6"};

std::expected<void, UpdateFailure> run() {
  return rt::block_on(check_and_install(nullptr));
}

// `n` pauses of 30 s have begun so far, every one a look at the hold.
bool looks(std::size_t n) {
  const auto waits = rt::testing::await_recorded_waits(n, 60s);
  return waits.size() >= n &&
         std::all_of(waits.begin(), waits.end(), [](auto w) { return w == 30s; });
}
// Moves the clock over the pause begun last; true once the next look has begun.
bool next_look() {
  const std::size_t seen = rt::testing::recorded_waits().size();
  rt::testing::advance_mono(30s);
  return looks(seen + 1);
}

// The install lock taken as another copy of the program takes it while it installs.
util::UniqueFd take_install_lock(const fs::path& home) {
  util::UniqueFd fd(open((tolvi::testing::versions_folder(home) / ".lock").c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd && flock(fd.get(), LOCK_EX) != 0) fd.reset();
  return fd;
}

// While it lives, the install lock is a file with `perms`, read-only unless given: left so by its
// owner or, when the test runs as root, made by root for a process that acts as another user (to
// whom the rest of HOME is handed).
class UnwritableLock {
 public:
  explicit UnwritableLock(const fs::path& home, fs::perms perms = fs::perms::owner_read |
                                                                 fs::perms::group_read |
                                                                 fs::perms::others_read) {
    const fs::path lock = tolvi::testing::versions_folder(home) / ".lock";
    tolvi::testing::write_bytes(lock, "");
    fs::permissions(lock, perms);
    if (geteuid() != 0) return;
    const passwd* other = getpwnam("nobody");
    if (!other) return;
    std::error_code ec;
    for (const auto& item : fs::recursive_directory_iterator(home, ec))
      if (item.path() != lock) lchown(item.path().c_str(), other->pw_uid, other->pw_gid);
    if (chown(home.c_str(), other->pw_uid, other->pw_gid) != 0) return;
    acting_ = seteuid(other->pw_uid) == 0;
  }
  ~UnwritableLock() {
    if (acting_) {
      EXPECT_EQ(seteuid(0), 0);
    }
  }
  UnwritableLock(const UnwritableLock&) = delete;
  UnwritableLock& operator=(const UnwritableLock&) = delete;
  // False when a root test could not act as another user.
  bool ready() const { return geteuid() != 0 || acting_; }

 private:
  bool acting_ = false;
};

TEST(UpdateRoad, RunsEndInstalledUpToDateOrRefusedWithNothingLeftBehind) {
  UpdateWorld world;
  const std::vector<std::string> found = {"[update] 1.0.5 -> 1.0.6"};
  const std::vector<std::string> installed = {
      "[update] 1.0.5 -> 1.0.6", "[update] 1.0.6 downloaded and its signature verified",
      "[update] installing 1.0.6"};
  const std::vector<std::string> up_to_date = {"[update] up to date (1.0.5)"};
  struct Case {
    const char* name;
    void (UpdateWorld::*arrange)();
    std::optional<UpdateFailure> failure;  // none: the run is done
    bool text_is_prefix;                   // the failure's text only begins so
    std::vector<std::string> logs;
  };
  using W = UpdateWorld;
  using K = FailureKind;
  const Case cases[] = {
      {"feed down", &W::feed_down, UpdateFailure{K::Check, "The request failed: "}, true, {}},
      {"no feed", &W::no_feed, UpdateFailure{K::Check, "the feed answered 404"}, false, {}},
      {"same version", &W::offer_same_version, std::nullopt, false, up_to_date},
      {"older version", &W::offer_older_version, std::nullopt, false, up_to_date},
      {"newer and good", &W::publish_good, std::nullopt, false, installed},
      {"newer, signed in the legacy form", &W::publish_legacy, std::nullopt, false, installed},
      {"tampered package", &W::publish_tampered,
       UpdateFailure{K::Signature, "the signature does not match the file"}, false, found},
      {"another key", &W::publish_with_other_key,
       UpdateFailure{K::Signature, "it was made with key "}, true, found},
      {"an older release offered as newer", &W::publish_rollback,
       UpdateFailure{K::Signature, "it was signed for version 1.0.4, not 1.0.6"}, false, found},
      {"signed for another platform", &W::publish_for_other_platform,
       UpdateFailure{K::Signature, "it was signed for platform linux-aarch64, not linux-x86_64"},
       false, found},
      {"a signature that cannot be read", &W::publish_unreadable_signature,
       UpdateFailure{K::Signature, "the signature is not a minisign signature file"}, false, found},
      {"plain-HTTP feed",
       &W::plain_http_feed,
       UpdateFailure{K::Check, "the feed address is not https"},
       false,
       {}},
      {"plain-HTTP download", &W::plain_http_download,
       UpdateFailure{K::Download, "the download address is not https"}, false, found},
      {"download redirected to plain HTTP", &W::redirect_to_plain_http,
       UpdateFailure{K::Download, "the download was redirected to an address that is not https"},
       false, found},
      {"truncated download", &W::truncate_download,
       UpdateFailure{K::Download, "The connection ended before the whole answer came"}, false,
       found},
      {"download ended early and cleanly", &W::end_download_early,
       UpdateFailure{K::Download, "The connection ended before the whole answer came"}, false,
       found},
      {"download in chunks ended between two", &W::end_chunked_download_early,
       UpdateFailure{K::Download, "The connection ended before the whole answer came"}, false,
       found},
      {"a copy that is not a per-user install", &W::run_from_build_tree,
       UpdateFailure{K::Install, "this copy runs from "}, true, found},
  };

  const std::vector<std::string> args = tolvi::testing::own_arguments();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.fresh_install();
    (world.*c.arrange)();
    LogCapture log;
    const auto result = run();
    EXPECT_FALSE(UPDATE_RUNNING.load());
    EXPECT_EQ(log.lines(), c.logs);
    if (!c.failure) {
      EXPECT_TRUE(result.has_value()) << describe_update_error(result.error());
    } else if (result.has_value()) {
      ADD_FAILURE() << "the run was done";
    } else {
      EXPECT_EQ(result.error().kind, c.failure->kind) << result.error().text;
      if (c.text_is_prefix)
        EXPECT_TRUE(result.error().text.starts_with(c.failure->text)) << result.error().text;
      else
        EXPECT_EQ(result.error().text, c.failure->text);
    }
    const bool installs = c.logs == installed;
    EXPECT_EQ(tolvi::testing::install_folder_listing(world.home()),
              installs ? kOldAndNew : kOnlyOld);
    const auto started = tolvi::testing::started(world.home(), "1.0.6");
    if (installs) {
      // The new version started in place of this process, with this process's arguments.
      EXPECT_EQ(world.restarted(), std::vector<fs::path>{world.new_executable()});
      ASSERT_TRUE(started.has_value());
      std::vector<std::string> want = args;
      want[0] = world.new_executable().string();
      EXPECT_EQ(started->argv, want);
    } else {
      EXPECT_TRUE(world.restarted().empty());
      EXPECT_FALSE(started.has_value());
    }
    // Nothing is downloaded for a copy that will not be replaced, nor after a failed check.
    if (c.failure && (c.failure->kind == K::Install || c.failure->kind == K::Check)) {
      EXPECT_TRUE(world.brov().requests_to("GET", world.download_path("1.0.6")).empty());
    }
    if (c.arrange == &W::plain_http_feed) {
      EXPECT_TRUE(world.brov().requests().empty());
    }
  }
}

TEST(UpdateRoad, AnUpdateFoundDuringAHoldWaitsForItsWordsAndIsNotStartedTwice) {
  UpdateWorld world;
  world.publish_good();
  ASSERT_TRUE(world.warm_up());
  rt::testing::record_waits(true);
  dictation::lock_session()->emplace();
  LogCapture log;

  // The feed and the download run in real time, with their real time limits; the clock is moved
  // over each 30 s pause once it has begun.
  auto first = rt::spawn_future(check_and_install(nullptr));
  ASSERT_TRUE(looks(1));
  ASSERT_TRUE(next_look());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[update] 1.0.5 -> 1.0.6",
                                      "[update] 1.0.6 downloaded and its signature verified"}));

  // A second run while the first waits changes nothing.
  EXPECT_TRUE(run().has_value());
  EXPECT_EQ(log.lines().back(), "[update] an install is already under way: not started twice");
  EXPECT_EQ(world.brov().requests_to("GET", std::string(fake::kFeedPath)).size(), 1u);

  // The key is let go, but the words are still on their way: it goes on waiting.
  dictation::WORDS_PENDING.store(true);
  dictation::lock_session()->reset();
  ASSERT_TRUE(next_look());
  ASSERT_TRUE(next_look());
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(tolvi::testing::install_folder_listing(world.home()), kOnlyOld);

  // The words are typed: the next look installs.
  dictation::WORDS_PENDING.store(false);
  rt::testing::advance_mono(30s);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_EQ(log.lines().back(), "[update] installing 1.0.6");
  EXPECT_EQ(tolvi::testing::install_folder_listing(world.home()), kOldAndNew);
  EXPECT_EQ(world.restarted(), std::vector<fs::path>{world.new_executable()});
}

// Another copy installs while this one has found no hold and logged "installing"; meanwhile the
// user begins a hold. The restart waits for it as the install did: the hold and its words first.
TEST(UpdateRoad, AHoldBegunWhileTheInstallWaitsForAnotherCopyHoldsBackTheRestart) {
  UpdateWorld world;
  world.publish_good();
  ASSERT_TRUE(world.warm_up());
  util::UniqueFd other_copy = take_install_lock(world.home());
  ASSERT_TRUE(other_copy);
  rt::testing::record_waits(true);
  LogCapture log;
  auto run = rt::spawn_future(check_and_install(nullptr));
  ASSERT_TRUE(tolvi::testing::wait_until(
      [&] {
        return tolvi::testing::contains(
            log.lines(),
            "[update] another copy of the program is installing; waiting for it to finish");
      },
      60s));
  EXPECT_EQ(log.lines()[2], "[update] installing 1.0.6");

  dictation::lock_session()->emplace();
  other_copy.reset();
  // Installed, but not started while the hold is open.
  ASSERT_TRUE(tolvi::testing::wait_until(
      [&] {
        return !rt::testing::recorded_waits().empty() ||
               run.wait_for(0s) == std::future_status::ready;
      },
      60s));
  EXPECT_TRUE(world.restarted().empty());
  ASSERT_TRUE(looks(1));
  EXPECT_EQ(tolvi::testing::install_folder_listing(world.home()), kOldAndNew);

  // Nor while its words are on their way.
  dictation::WORDS_PENDING.store(true);
  dictation::lock_session()->reset();
  ASSERT_TRUE(next_look());
  EXPECT_TRUE(world.restarted().empty());
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);

  // The words are typed: the next look starts the new version.
  dictation::WORDS_PENDING.store(false);
  rt::testing::advance_mono(30s);
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
  EXPECT_EQ(world.restarted(), std::vector<fs::path>{world.new_executable()});
}

// What may stand in the install folder when an update comes: none of it stops the update, and
// none of it takes "current" back to an older version.
TEST(UpdateRoad, WhatStandsInTheInstallFolderNeitherStopsAnUpdateNorTakesCurrentBack) {
  UpdateWorld world;
  const fs::path home = world.home();
  const fs::path versions = tolvi::testing::versions_folder(home);
  const fs::path elsewhere = home / "elsewhere";
  std::optional<UnwritableLock> unwritable;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string started;  // the version started in place of this process
    std::vector<std::string> listing;
    std::vector<std::string> logs_after_installing;
  };
  const std::vector<std::string> newer_current = {".lock", "1.0.5", "1.0.7", "current -> 1.0.7"};
  const Case cases[] = {
      {"a link to the running version where 1.0.6 goes",
       [&] { fs::create_directory_symlink("1.0.5", versions / "1.0.6"); },
       "1.0.6",
       kOldAndNew,
       {}},
      {"a link to a folder elsewhere",
       [&] { fs::create_directory_symlink(elsewhere, versions / "1.0.6"); },
       "1.0.6",
       kOldAndNew,
       {}},
      {"a link to nothing",
       [&] { fs::create_symlink("gone", versions / "1.0.6"); },
       "1.0.6",
       kOldAndNew,
       {}},
      {"a plain file",
       [&] { tolvi::testing::write_bytes(versions / "1.0.6", "not a version"); },
       "1.0.6",
       kOldAndNew,
       {}},
      {"an install lock this user may not write",
       [&] { unwritable.emplace(home); },
       "1.0.6",
       kOldAndNew,
       {}},
      {"another copy switched to 1.0.7 meanwhile",
       [&] {
         const fs::path exe = versions / "1.0.7" / "bin" / "brov-dictation";
         tolvi::testing::write_bytes(exe, tolvi::testing::recording_program("1.0.7"));
         fs::permissions(exe, fs::perms::owner_all);
         fs::remove(versions / "current");
         fs::create_directory_symlink("1.0.7", versions / "current");
       },
       "1.0.7",
       newer_current,
       {"[update] 1.0.7 is current already, newer than 1.0.6: not switching back; starting "
        "1.0.7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.fresh_install();
    tolvi::testing::write_bytes(elsewhere / "kept", "mine");
    world.publish_good();
    c.arrange();
    if (unwritable) {
      ASSERT_TRUE(unwritable->ready());
    }
    LogCapture log;
    const auto result = run();
    unwritable.reset();
    EXPECT_TRUE(result.has_value()) << describe_update_error(result.error());
    std::vector<std::string> logs = {"[update] 1.0.5 -> 1.0.6",
                                     "[update] 1.0.6 downloaded and its signature verified",
                                     "[update] installing 1.0.6"};
    logs.insert(logs.end(), c.logs_after_installing.begin(), c.logs_after_installing.end());
    EXPECT_EQ(log.lines(), logs);
    EXPECT_EQ(tolvi::testing::install_folder_listing(home), c.listing);
    const fs::path exe = versions / c.started / "bin" / "brov-dictation";
    EXPECT_EQ(world.restarted(), std::vector<fs::path>{exe});
    EXPECT_TRUE(tolvi::testing::started(home, c.started).has_value());
    EXPECT_EQ(tolvi::testing::read_bytes(elsewhere / "kept"), "mine");
  }
}

// An install lock of another user that only they may open stops every install, and says so: the
// run fails with the reason in its log line, and the settings page's check, whose run fails the
// same way, says it too.
TEST(UpdateRoad, AnInstallLockThisUserMayNotOpenStopsEveryInstallAndSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "a lock of another user needs root to make";
  UpdateWorld world;
  world.publish_good();
  // The test's certificate authority is read as root, before the test acts as another user.
  ASSERT_TRUE(world.warm_up());
  const fs::path versions = tolvi::testing::versions_folder(world.home());
  const std::string why = "the install lock " + (fs::canonical(versions) / ".lock").string() +
                          " belongs to root and this user may not open it; no update installs "
                          "until that file is removed";
  UnwritableLock other_users(world.home(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(other_users.ready());
  LogCapture log;

  const auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(describe_update_error(result.error()), "the installer could not start: " + why);

  const auto answer = rt::block_on(settings_check_update(nullptr));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "Version 1.0.6 was found but cannot be installed: " + why + ".");
  EXPECT_TRUE(tolvi::testing::wait_until(
      [&] {
        return tolvi::testing::contains(log.lines(),
                                        "[update] the installer could not start: " + why);
      },
      60s));
  EXPECT_EQ(tolvi::testing::install_folder_listing(world.home()),
            (std::vector<std::string>{".lock", "1.0.5", "current -> 1.0.5"}));
  EXPECT_TRUE(world.restarted().empty());
}

TEST(UpdateRoad, TheLoopWaitsThirtySecondsThenLogsAFailureAndTriesAgainSixHoursLater) {
  UpdateWorld world;
  ASSERT_TRUE(world.warm_up());
  rt::testing::record_waits(true);
  LogCapture log;
  rt::spawn([]() { return update_loop(nullptr, 30s, 21600s); });
  // The clock is moved over the first wait; the check itself runs in real time, so that its
  // request's time-out is the real one.
  ASSERT_EQ(rt::testing::await_recorded_waits(1, 60s).size(), 1u);
  rt::testing::advance_mono(30s);
  const auto waits = rt::testing::await_recorded_waits(2, 60s);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 30s);
  EXPECT_EQ(waits[1], 21600s);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[update] could not check: the feed answered 404; trying again in "
                             "21600 s"});
}

}  // namespace
}  // namespace tolvi::update
