// The update road in the running program: installed for the user by scripts/install.sh, it finds
// a newer release of itself (the real package cpack makes of this build, signed at test time),
// downloads and verifies it, installs it beside itself and becomes the new version in the same
// process, with the same arguments.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>

#include "account/history/history.h"
#include "fake/fake_brov.h"
#include "keyring/keyring_helpers.h"
#include "support/releases.h"
#include "sync_trace.h"
#include "util/unique_fd.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"
#include "desktop/shown_on_failure.h"
#include "desktop/clipboard_manager.h"

namespace tolvi::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the folder "current" names holds a program to start.
bool current_is_complete(const fs::path& versions) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(versions / "current", ec);
  if (ec || target.has_parent_path()) return false;
  struct stat st {};
  const fs::path exe = versions / target / "bin" / "brov-dictation";
  return lstat((versions / target).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         lstat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// A session bus of its own, for a copy of the program that runs as in another login session of
// the same user; the services it starts (the keyring) use `runtime_dir`.
class SecondBus {
 public:
  explicit SecondBus(const fs::path& runtime_dir) {
    fs::create_directories(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all);
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    const auto run =
        run_tool({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"});
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto nl = run.out.find('\n');
    if (run.status != 0 || nl == std::string::npos) return;
    address_ = run.out.substr(0, nl);
    pid_ = std::atoi(run.out.c_str() + nl + 1);
  }
  ~SecondBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  SecondBus(const SecondBus&) = delete;
  SecondBus& operator=(const SecondBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

// This build packed by cpack as release 1.0.6, signed with a key of the test's own and served
// with its download by a fake service that the programs started from now on are pointed at:
// `service`, started already, or one of its own.
struct Release {
  explicit Release(const fs::path& work, fake::FakeBrov* service = nullptr)
      : brov(service ? *service : own_service) {
    const auto packed = run_tool({"cpack", "-G", "TGZ", "--config",
                                  std::string(TOLVI_BINARY_DIR) + "/CPackConfig.cmake", "-B",
                                  (work / "cpack").string()});
    if (packed.status != 0) {
      failure = packed.out + packed.err;
      return;
    }
    const fs::path package = work / "brov-dictation-1.0.6-linux-x86_64.tar.gz";
    fs::rename(work / "cpack" / "brov-dictation-1.0.5-linux-x86_64.tar.gz", package);
    key = make_key(work / "keys", "release");
    signature = sign_release(package, "1.0.6", key);
    if (!signature) failure = "the package could not be signed";
    if (!service) brov.start();
    fake::Answer file;
    file.body = read_bytes(package);
    file.content_type = "application/gzip";
    const std::string path = "/dictation/download/" + package.filename().string();
    brov.answer("GET", path, file);
    url = brov.base_url() + path;
  }
  bool ready() const { return failure.empty(); }
  // The service's address and the release key, for the programs started from now on.
  void point_the_program_here() const {
    for (const auto& kv : brov.client_env()) {
      const auto eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    setenv("TOLVI_TEST_UPDATE_KEY", key.built_in_form().c_str(), 1);
  }

  fake::FakeBrov own_service;
  fake::FakeBrov& brov;
  MinisignKey key;
  std::optional<std::string> signature;
  std::string url;
  std::string failure;
};

// `program` restarted after `from` and found nothing newer.
bool settled(const RunningProgram& program, std::size_t from) {
  std::optional<std::size_t> last_start;
  for (auto at = program.find("[app] Tolvi 1.0.5 starting", from); at;
       at = program.find("[app] Tolvi 1.0.5 starting", *at + 1)) {
    last_start = at;
  }
  return last_start && program.find("[update] up to date (1.0.5)", *last_start);
}

TEST(UpdateProgram, APerUserInstallUpdatesItselfAndRunsTheNewVersion) {
  const fs::path home = std::getenv("HOME");
  TempDir work;

  // The user installs the build with the project's one command.
  const auto installed = run_tool({source_path("scripts/install.sh").string(), TOLVI_BINARY_DIR});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const fs::path link = home / ".local" / "bin" / "brov-dictation";
  const fs::path versions = versions_folder(home);
  ASSERT_EQ(fs::canonical(link), fs::canonical(versions / "1.0.5" / "bin" / "brov-dictation"));

  // The release: the package cpack makes of this build, published as 1.0.6 and signed with the
  // key this test builds into the program.
  Release release(work.path());
  ASSERT_TRUE(release.ready()) << release.failure;
  fake::FakeBrov& brov = release.brov;
  const std::string& url = release.url;
  const std::optional<std::string>& signature = release.signature;
  brov.answer("GET", std::string(fake::kFeedPath),
              fake::Answer::json(200, feed_json("1.0.6", url, *signature)));
  release.point_the_program_here();
  // The first check comes 30 s (program time) after the start.
  setenv("TOLVI_TEST_TIME_SCALE", "10", 1);
  // What the install names and syncs, call by call.
  const fs::path trace = work / "sync-trace";
  setenv("TOLVI_SYNC_TRACE_FILE", trace.c_str(), 1);
  setenv("TOLVI_SYNC_TRACE_UNDER", fs::canonical(versions).c_str(), 1);
  setenv("LD_PRELOAD", TOLVI_SYNC_TRACE, 1);
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS",
         ((asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0").c_str(),
         1);

  RunningProgram program({link.string(), "--autostart"});
  unsetenv("LD_PRELOAD");
  ASSERT_TRUE(program.wait_for_line("[update] installing 1.0.6", 150s));
  const auto installing = program.find("[update] installing 1.0.6").value();
  EXPECT_TRUE(program.find("[update] 1.0.5 -> 1.0.6").value() < installing);
  EXPECT_TRUE(program.find("[update] 1.0.6 downloaded and its signature verified").value() <
              installing);
  // From now on the feed offers what the new version holds.
  brov.answer("GET", std::string(fake::kFeedPath),
              fake::Answer::json(200, feed_json("1.0.5", url, *signature)));

  // The new version starts in this very process and checks for updates in its turn.
  ASSERT_TRUE(program.wait_until(
      [&] {
        const auto started = program.find("[app] Tolvi 1.0.5 starting", installing);
        return started && program.find("[update] up to date (1.0.5)", *started);
      },
      150s));
  const fs::path new_exe = versions / "1.0.6" / "bin" / "brov-dictation";
  const fs::path proc = "/proc/" + std::to_string(program.pid());
  EXPECT_EQ(fs::read_symlink(proc / "exe"), new_exe);
  EXPECT_EQ(read_bytes(proc / "cmdline"), new_exe.string() + '\0' + "--autostart" + '\0');
  EXPECT_EQ(install_folder_listing(home),
            (std::vector<std::string>{".lock", "1.0.5", "1.0.6", "current -> 1.0.6"}));
  EXPECT_EQ(fs::canonical(link), fs::canonical(new_exe));
  // The installed tree is the whole install tree: the program, its desktop entry and its icons.
  EXPECT_TRUE(fs::exists(versions / "1.0.6" / "share" / "applications" / "brov-dictation.desktop"));
  EXPECT_TRUE(fs::exists(versions / "1.0.6" / "share" / "icons" / "hicolor" / "128x128" / "apps" /
                         "brov-dictation.png"));
  // Login autostart names the install through "current", so it starts whatever version is
  // current after the next update too.
  const fs::path autostart =
      fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "brov-dictation.desktop";
  EXPECT_NE(read_bytes(autostart).find((versions / "current" / "bin" / "brov-dictation").string()),
            std::string::npos)
      << read_bytes(autostart);
  program.stop();

  // A power cut at any moment of the install leaves a whole version that "current" names: the
  // old one until the switch, the new one from then on.
  const CrashCheck crash = check_crash_safety(read_trace(trace), fs::canonical(versions));
  EXPECT_EQ(crash.switched_to, std::vector<std::string>{"1.0.6"});
  EXPECT_GT(crash.files_made, 0u);
  EXPECT_EQ(crash.faults, std::vector<std::string>{});
}

// Two copies of the program under one HOME (two login sessions of the same user) find the same
// release at once; one of them is slow to put its files on the disk. Whatever the order, "current"
// names a whole version all along, and both copies end running it.
TEST(UpdateProgram, TwoCopiesUpdatingAtOnceEndOnTheSameWholeVersion) {
  const fs::path home = std::getenv("HOME");
  TempDir work;
  const fs::path link = home / ".local" / "bin" / "brov-dictation";
  const fs::path versions = versions_folder(home);
  const fs::path new_exe = versions / "1.0.6" / "bin" / "brov-dictation";

  Release release(work.path());
  ASSERT_TRUE(release.ready()) << release.failure;
  fake::FakeBrov& brov = release.brov;
  const std::string& url = release.url;
  const std::optional<std::string>& signature = release.signature;
  release.point_the_program_here();
  setenv("TOLVI_TEST_TIME_SCALE", "10", 1);
  const std::string first_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const fs::path second_runtime = work / "runtime";
  SecondBus second_bus(second_runtime);
  ASSERT_FALSE(second_bus.address().empty());

  // Each copy in turn is the slow one, and each arrangement is tried more than once.
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fs::remove_all(versions);
    const auto installed = run_tool({source_path("scripts/install.sh").string(), TOLVI_BINARY_DIR});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    brov.answer("GET", std::string(fake::kFeedPath),
                fake::Answer::json(200, feed_json("1.0.6", url, *signature)));

    const std::string first_runtime = std::getenv("XDG_RUNTIME_DIR");
    const auto start = [&](bool slow, const std::string& bus, const fs::path& runtime) {
      setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      if (slow) setenv("TOLVI_TEST_UPDATE_SYNC_DELAY_MS", "4000", 1);
      auto program =
          std::make_unique<RunningProgram>(std::vector<std::string>{link.string(), "--autostart"});
      unsetenv("TOLVI_TEST_UPDATE_SYNC_DELAY_MS");
      setenv("DBUS_SESSION_BUS_ADDRESS", first_bus.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", first_runtime.c_str(), 1);
      return program;
    };
    const bool first_slow = trial % 2 == 0;
    auto one = start(first_slow, first_bus, first_runtime);
    auto two = start(!first_slow, second_bus.address(), second_runtime);

    // Watches "current" while both run, until `done()` holds.
    bool current_whole = true;
    const auto watch = [&](auto done, std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline) {
        if (!current_is_complete(versions)) current_whole = false;
        if (wait_reading({one.get(), two.get()}, done, 50ms)) return true;
      }
      return false;
    };
    const auto installing = [](const RunningProgram& p) {
      return p.find("[update] installing 1.0.6");
    };
    const auto told = [&] {
      std::string all;
      for (const auto* program : {one.get(), two.get()}) {
        all += program == one.get() ? "first copy:\n" : "second copy:\n";
        for (const auto& line : program->lines()) all += line + "\n";
      }
      return all;
    };
    ASSERT_TRUE(watch([&] { return installing(*one) && installing(*two); }, 150s)) << told();
    // From now on the feed offers what the new version holds.
    brov.answer("GET", std::string(fake::kFeedPath),
                fake::Answer::json(200, feed_json("1.0.5", url, *signature)));
    const bool both_settled = watch(
        [&] { return settled(*one, *installing(*one)) && settled(*two, *installing(*two)); }, 150s);
    EXPECT_TRUE(current_whole);
    EXPECT_TRUE(current_is_complete(versions));
    EXPECT_EQ(fs::read_symlink(versions / "current"), fs::path("1.0.6"));
    for (RunningProgram* program : {one.get(), two.get()}) {
      const fs::path proc = "/proc/" + std::to_string(program->pid());
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(proc / "exe", ec), new_exe);
    }
    if (!both_settled || HasFailure())
      FAIL() << "the copies did not both end on a whole 1.0.6\n" << told();
    one->stop();
    two->stop();
  }
}

// A signed-in user's desktop with the program installed by the project's command, a newer
// release (1.0.6) on the feed, and another copy installing it (the test holds the install lock)
// until the test lets go. Time runs at its own pace, as a hold's timing needs: the first check
// comes 30 s after the start, and the looks at the dictation 30 s apart.
struct UpdateWaitingOnAnotherCopy : ::testing::Test {
  const fs::path home = std::getenv("HOME");
  const fs::path link = home / ".local" / "bin" / "brov-dictation";
  const fs::path versions = versions_folder(home);
  TempDir work;
  RoadWorld world;
  std::optional<Release> release;
  util::UniqueFd other_copy;
  // The window in front, then the program (which ends first).
  std::optional<RunningProgram> in_front;
  std::optional<RunningProgram> app;
  std::optional<ShownOnFailure> shown;

  // `said`: the service's words for the holds.
  void start(const std::string& said) {
    ASSERT_TRUE(world.start());
    ASSERT_TRUE(world.signed_in_earlier());
    fake::ListenScript script;
    script.final_text = said;
    world.say(script);
    const auto installed =
        run_tool({source_path("scripts/install.sh").string(), TOLVI_BINARY_DIR});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    release.emplace(work.path(), &world.brov);
    ASSERT_TRUE(release->ready()) << release->failure;
    feed_offers("1.0.6");
    release->point_the_program_here();
    other_copy = util::UniqueFd(open((versions / ".lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(other_copy && flock(other_copy.get(), LOCK_EX) == 0);
  }
  void feed_offers(const char* version) {
    world.brov.answer("GET", std::string(fake::kFeedPath),
                      fake::Answer::json(200, feed_json(version, release->url, *release->signature)));
  }
  // Starts the installed program beside `in_front`; returns once its update waits on the other copy.
  void start_program() {
    app.emplace(std::vector<std::string>{link.string(), "--autostart"});
    shown.emplace(ShownOnFailure{*app, &*in_front});
    ASSERT_TRUE(saw("[app] ready: signed in", 60s));
    ASSERT_TRUE(saw("[update] another copy of the program is installing; waiting for it", 150s));
  }
  bool saw(const std::string& text, std::chrono::milliseconds limit) {
    return wait_reading({&*app, &*in_front}, [&] { return app->has_line(text); }, limit);
  }
  // The other copy is done; true once "current" names the new version.
  bool other_copy_done(std::initializer_list<RunningProgram*> reading) {
    other_copy.reset();
    std::error_code ec;
    return polling(
        reading, [&] { return fs::read_symlink(versions / "current", ec) == "1.0.6"; }, 60s);
  }
};

// The user holds the dictate chord while the install waits for another copy (the test holds the
// install lock); the other copy is done mid-hold. The program becomes the new version only once
// the hold's words are typed into the application in front.
TEST_F(UpdateWaitingOnAnotherCopy, AHoldBegunWhileTheInstallWaitsIsTypedBeforeTheRestart) {
  const std::string said = "said while the update waited";
  ASSERT_NO_FATAL_FAILURE(start(said));

  RunningProgram& client = in_front.emplace(std::vector<std::string>{TOLVI_KEY_CLIENT});
  ASSERT_TRUE(client.wait_for_line("ready ", 10s));
  ASSERT_TRUE(announce_in_front(client.lines().front()));
  ASSERT_NO_FATAL_FAILURE(start_program());
  RunningProgram& program = *app;

  // The chord goes down; once the microphone is open, the other copy is done. The user speaks on
  // past the moment "current" names the new version.
  ASSERT_TRUE(dictate_chord(true));
  ASSERT_TRUE(saw("[dictation] microphone open", 20s));
  ASSERT_TRUE(other_copy_done({&program, &client}));
  polling(
      {&program, &client}, [] { return false; }, 1500ms);
  ASSERT_TRUE(dictate_chord(false));
  // From now on the feed offers what the new version holds.
  feed_offers("1.0.5");

  EXPECT_TRUE(wait_reading(
      {&program, &client}, [&] { return received_text(client) == said; }, 60s))
      << received_text(client);
  const auto first_start = program.find("[app] Tolvi 1.0.5 starting").value();
  const auto restart = [&] { return program.find("[app] Tolvi 1.0.5 starting", first_start + 1); };
  ASSERT_TRUE(wait_reading(
      {&program, &client}, [&] { return restart().has_value(); }, 60s));
  const auto stopped = program.find("[dictation] stop after ");
  const auto typed = program.find("[dictation] typed ");
  ASSERT_TRUE(stopped && typed);
  EXPECT_LT(*stopped, *typed);
  EXPECT_LT(*typed, *restart());
  const fs::path proc = "/proc/" + std::to_string(program.pid());
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(proc / "exe", ec), versions / "1.0.6" / "bin" / "brov-dictation");
}

// The keyring stops answering before a hold: its words are typed at once (the session's token was
// read at the start), and wait in memory for the keyring's key to be kept in the history. The
// other copy is done meanwhile: the program becomes the new version only once the keyring has
// answered and the words are in the history, where they would otherwise have been lost.
TEST_F(UpdateWaitingOnAnotherCopy, ARestartWaitsForWordsThatWaitForTheKeyringToBeKept) {
  const std::string said = "kept before the restart";
  ASSERT_NO_FATAL_FAILURE(start(said));
  ASSERT_TRUE(dictation_history::history_key());
  RunningProgram& client = in_front.emplace(std::vector<std::string>{TOLVI_KEY_CLIENT});
  ASSERT_TRUE(client.wait_for_line("ready ", 10s));
  ASSERT_TRUE(announce_in_front(client.lines().front()));
  ASSERT_NO_FATAL_FAILURE(start_program());
  RunningProgram& program = *app;
  const pid_t daemon = keyring_daemon_pid();
  ASSERT_GT(daemon, 0);

  std::optional<Stopped> keyring;
  ASSERT_TRUE(keyring.emplace(daemon).ok());
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  ASSERT_TRUE(wait_reading({&program, &client}, [&] { return received_text(client) == said; }, 60s))
      << received_text(client);
  ASSERT_TRUE(other_copy_done({&program, &client}));
  feed_offers("1.0.5");
  const auto first_start = program.find("[app] Tolvi 1.0.5 starting").value();
  const auto restart = [&] { return program.find("[app] Tolvi 1.0.5 starting", first_start + 1); };
  // The restart is ready to go once "current" names the new version.
  const bool restarted_while_waiting =
      wait_reading({&program, &client}, [&] { return restart().has_value(); }, 20s);
  keyring->resume();

  EXPECT_FALSE(restarted_while_waiting) << "the restart did not wait for the words to be kept";
  ASSERT_TRUE(wait_reading({&program, &client}, [&] { return restart().has_value(); }, 120s));
  const auto kept = [] {
    std::vector<std::string> texts;
    for (const auto& item : dictation_history::page_entries(50, std::nullopt, std::nullopt).items)
      texts.push_back(item.text);
    return texts;
  };
  EXPECT_EQ(kept(), std::vector<std::string>{said});
}

// Words left on the clipboard for the user to paste (the window in front took the paste as
// nothing) hold the restart back until the user's copy came back in their place; the new version
// then serves that copy, which would otherwise have gone with the old process.
TEST_F(UpdateWaitingOnAnotherCopy, ARestartWaitsForWordsOfferedToPasteAndKeepsTheUsersCopy) {
  const std::string said = "words long enough to go by paste, into nothing";
  ASSERT_NO_FATAL_FAILURE(start(said));

  ASSERT_EQ(std::system("printf 'copied by the user' | xclip -selection clipboard -i"), 0);
  ASSERT_TRUE(polling({}, [] { return selection_text("clipboard") == "copied by the user"; }, 20s));
  setenv("TOLVI_TEXT_FIELD_LABEL", "1", 1);
  RunningProgram& label = in_front.emplace(std::vector<std::string>{TOLVI_TEXT_FIELD});
  unsetenv("TOLVI_TEXT_FIELD_LABEL");
  ASSERT_TRUE(label.wait_for_line("ready ", 20s));
  ASSERT_TRUE(return_to(label.lines().front()));
  ASSERT_NO_FATAL_FAILURE(start_program());
  RunningProgram& program = *app;

  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  ASSERT_TRUE(saw("[dictation] failed: typing_failed", 30s));
  const auto offered = std::chrono::steady_clock::now();
  EXPECT_EQ(selection_text("clipboard"), said);
  ASSERT_TRUE(other_copy_done({&program, &label}));
  feed_offers("1.0.5");

  const auto first_start = program.find("[app] Tolvi 1.0.5 starting").value();
  ASSERT_TRUE(wait_reading(
      {&program, &label},
      [&] { return program.find("[app] Tolvi 1.0.5 starting", first_start + 1).has_value(); },
      120s));
  // Ctrl+V pastes offered words for 20 s after their paste.
  EXPECT_GE(std::chrono::steady_clock::now() - offered, 19s);
  EXPECT_TRUE(saw("[dictation] the clipboard of the copy before the restart is served again", 60s));
  EXPECT_TRUE(polling({&program, &label},
                      [] { return selection_text("clipboard") == "copied by the user"; }, 20s))
      << selection_text("clipboard");
}

// A hold begun while the restart hands the user's copy to a clipboard manager that is slow to take
// it opens at once (the restart does not hold the dictation back while it waits), and holds the
// restart back until its words are typed.
TEST_F(UpdateWaitingOnAnotherCopy, AHoldDuringTheRestartsClipboardHandOverOpensAndIsTypedFirst) {
  const std::string said = "words long enough to go by paste, fetched at once";
  ASSERT_NO_FATAL_FAILURE(start(said));
  ClipboardManager manager(3000ms);
  ASSERT_TRUE(manager.ok());
  ASSERT_EQ(std::system("printf 'copied by the user' | xclip -selection clipboard -i"), 0);
  ASSERT_TRUE(polling({}, [] { return selection_text("clipboard") == "copied by the user"; }, 20s));
  RunningProgram& client = in_front.emplace(std::vector<std::string>{TOLVI_KEY_CLIENT});
  ASSERT_TRUE(client.wait_for_line("ready ", 10s));
  ASSERT_TRUE(announce_in_front(client.lines().front()));
  ASSERT_NO_FATAL_FAILURE(start_program());
  RunningProgram& program = *app;

  // A paste: the program then serves the user's copy, which the restart hands over.
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  ASSERT_TRUE(wait_reading({&program, &client}, [&] { return received_text(client) == said; }, 60s));
  ASSERT_TRUE(polling({&program, &client},
                      [] { return selection_text("clipboard") == "copied by the user"; }, 20s));
  ASSERT_TRUE(other_copy_done({&program, &client}));
  feed_offers("1.0.5");
  ASSERT_TRUE(polling({&program, &client}, [&] { return manager.asked(); }, 60s));

  const std::size_t opened = lines_with(program, "[dictation] microphone open");
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  EXPECT_EQ(lines_with(program, "[dictation] microphone open"), opened + 1);
  EXPECT_TRUE(wait_reading(
      {&program, &client}, [&] { return received_text(client) == said + said; }, 60s))
      << received_text(client);
  const auto first_start = program.find("[app] Tolvi 1.0.5 starting").value();
  const auto restart = [&] { return program.find("[app] Tolvi 1.0.5 starting", first_start + 1); };
  ASSERT_TRUE(wait_reading({&program, &client}, [&] { return restart().has_value(); }, 120s));
  std::size_t last_typed = 0;
  for (auto at = program.find("[dictation] typed "); at; at = program.find("[dictation] typed ", *at + 1))
    last_typed = *at;
  EXPECT_LT(last_typed, *restart());
}

// The files a restart leaves the clipboard in, wherever they are.
std::vector<fs::path> clipboard_files_left(const std::vector<fs::path>& folders) {
  std::vector<fs::path> found;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("clipboard-at-restart-") || name.starts_with("brov-dictation-clipboard-"))
        found.push_back(it->path());
    }
  }
  return found;
}

// The user starts the program the moment the update's restart switches the new version in, with
// no runtime folder in the session: the user's launch takes the program's name on the session bus
// first (the test holds the restarted copy back until it has), and the restarted copy hands its
// launch over to it. The user's clipboard, which the program served after a paste, is served on
// by the copy that took over, and no file of it stays behind in the data folder.
TEST_F(UpdateWaitingOnAnotherCopy, AStartDuringTheRestartServesTheClipboardItLeft) {
  const std::string said = "words long enough to go by paste, fetched at once";
  ASSERT_NO_FATAL_FAILURE(start(said));
  const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_RUNTIME_DIR");
  ASSERT_EQ(std::system("printf 'copied by the user' | xclip -selection clipboard -i"), 0);
  ASSERT_TRUE(polling({}, [] { return selection_text("clipboard") == "copied by the user"; }, 20s));
  RunningProgram& client = in_front.emplace(std::vector<std::string>{TOLVI_KEY_CLIENT});
  ASSERT_TRUE(client.wait_for_line("ready ", 10s));
  ASSERT_TRUE(announce_in_front(client.lines().front()));
  const fs::path gate = work.path() / "register";
  write_bytes(gate, "");
  setenv("TOLVI_TEST_REGISTER_GATE", gate.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(start_program());
  unsetenv("TOLVI_TEST_REGISTER_GATE");
  RunningProgram& program = *app;

  // A paste: the program then serves the user's copy, which the restart leaves behind.
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  ASSERT_TRUE(wait_reading({&program, &client}, [&] { return received_text(client) == said; }, 60s));
  ASSERT_TRUE(polling({&program, &client},
                      [] { return selection_text("clipboard") == "copied by the user"; }, 20s));
  fs::remove(gate);
  ASSERT_TRUE(other_copy_done({&program, &client}));
  feed_offers("1.0.5");
  const auto first_start = program.find("[app] Tolvi 1.0.5 starting").value();
  ASSERT_TRUE(wait_reading(
      {&program, &client},
      [&] { return program.find("[app] Tolvi 1.0.5 starting", first_start + 1).has_value(); },
      120s));

  // The user's own launch, while the restarted copy has not yet looked for a running one.
  RunningProgram user({link.string()});
  ShownOnFailure user_shown{user};
  ASSERT_TRUE(wait_reading({&user, &program, &client},
                           [&] { return user.has_line("[app] ready:"); }, 60s));
  write_bytes(gate, "");
  EXPECT_EQ(program.wait_exit(60s), std::optional<int>(0)) << "the restarted copy did not hand over";
  EXPECT_TRUE(program.has_line(
      "[dictation] the clipboard of the copy before the restart is passed to the running copy"));
  EXPECT_TRUE(wait_reading(
      {&user, &client},
      [&] { return user.has_line("[dictation] the clipboard of the copy before the restart is served again"); },
      30s));
  EXPECT_TRUE(user.has_line("[shell] a second launch handed over to this copy"));
  EXPECT_TRUE(polling({&user, &client},
                      [] { return selection_text("clipboard") == "copied by the user"; }, 20s))
      << selection_text("clipboard");
  const fs::path home = std::getenv("HOME");
  EXPECT_EQ(clipboard_files_left({home, runtime}), std::vector<fs::path>{});
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

// The user starts the program while the update's restart waits for a clipboard manager that does
// not answer (stopped, as xfce4-clipman with SIGSTOP) to keep the user's copy. The copy before the
// restart takes neither the launch nor the clipboard it left for the new version: the new version
// serves the user's copy again, and the launch goes to it, which opens the settings window.
TEST_F(UpdateWaitingOnAnotherCopy, ALaunchDuringTheRestartGoesToTheNewVersion) {
  const std::string said = "words long enough to go by paste, fetched at once";
  ASSERT_NO_FATAL_FAILURE(start(said));
  const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
  ClipboardManager manager(24h);
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE(user_copies("copied by the user"));
  RunningProgram& client = in_front.emplace(std::vector<std::string>{TOLVI_KEY_CLIENT});
  ASSERT_TRUE(client.wait_for_line("ready ", 10s));
  ASSERT_TRUE(announce_in_front(client.lines().front()));
  ASSERT_NO_FATAL_FAILURE(start_program());
  RunningProgram& program = *app;

  // A paste: the program then serves the user's copy, which the restart leaves behind.
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  ASSERT_TRUE(wait_reading({&program, &client}, [&] { return received_text(client) == said; }, 60s));
  ASSERT_TRUE(polling({&program, &client},
                      [] { return selection_text("clipboard") == "copied by the user"; }, 20s));

  // The user's launch, under way already, reaches the session bus as soon as the restart has
  // asked the manager to keep the clipboard (the test holds it back until then).
  const fs::path gate = work.path() / "register";
  setenv("TOLVI_TEST_REGISTER_GATE", gate.c_str(), 1);
  RunningProgram user({link.string()});
  unsetenv("TOLVI_TEST_REGISTER_GATE");
  ShownOnFailure user_shown{user};
  ASSERT_TRUE(other_copy_done({&program, &client, &user}));
  feed_offers("1.0.5");
  ASSERT_TRUE(polling({&program, &client, &user}, [&] { return manager.asked(); }, 120s));
  write_bytes(gate, "");

  const auto first_start = program.find("[app] Tolvi 1.0.5 starting").value();
  const auto restart = [&] { return program.find("[app] Tolvi 1.0.5 starting", first_start + 1); };
  ASSERT_TRUE(wait_reading({&program, &client, &user}, [&] { return restart().has_value(); }, 120s));
  EXPECT_EQ(user.wait_exit(60s), std::optional<int>(0)) << "the launch was not handed over";
  EXPECT_TRUE(wait_reading(
      {&program, &client},
      [&] { return program.find("[settings] shown ", *restart()).has_value(); }, 60s))
      << "the new version opened no settings window";
  const auto handed = program.find("[shell] a second launch handed over to this copy");
  EXPECT_TRUE(handed && *handed > *restart()) << "the copy before the restart took the launch";
  const auto served =
      program.find("[dictation] the clipboard of the copy before the restart is served again");
  EXPECT_TRUE(served && *served > *restart()) << "the copy before the restart took its clipboard";
  EXPECT_TRUE(polling({&program, &client},
                      [] { return selection_text("clipboard") == "copied by the user"; }, 20s))
      << selection_text("clipboard");
  const fs::path home = std::getenv("HOME");
  EXPECT_EQ(clipboard_files_left({home, runtime}), std::vector<fs::path>{});
}

// Under load the system may have no thread to give the moment the restart should begin: it begins
// at the next look at the dictation all the same.
TEST_F(UpdateWaitingOnAnotherCopy, ARestartThatCouldNotBeginBeginsAtTheNextLook) {
  ASSERT_NO_FATAL_FAILURE(start("not said"));
  setenv("TOLVI_TEST_RESTART_START_FAILS", "1", 1);
  RunningProgram& client = in_front.emplace(std::vector<std::string>{TOLVI_KEY_CLIENT});
  ASSERT_TRUE(client.wait_for_line("ready ", 10s));
  start_program();
  unsetenv("TOLVI_TEST_RESTART_START_FAILS");
  if (HasFatalFailure()) return;
  RunningProgram& program = *app;
  ASSERT_TRUE(other_copy_done({&program, &client}));
  feed_offers("1.0.5");

  EXPECT_TRUE(saw("[update] the restart could not begin", 60s));
  const auto first_start = program.find("[app] Tolvi 1.0.5 starting").value();
  EXPECT_TRUE(wait_reading(
      {&program, &client},
      [&] { return program.find("[app] Tolvi 1.0.5 starting", first_start + 1).has_value(); },
      120s))
      << "the program never restarted";
  const fs::path proc = "/proc/" + std::to_string(program.pid());
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(proc / "exe", ec), versions / "1.0.6" / "bin" / "brov-dictation");
}

// What may stand in the install folder when the user installs with the project's command: none of
// it stops the install, and what a link there points to stays untouched.
TEST(UpdateProgram, TheInstallCommandGetsPastWhatStandsInTheInstallFolder) {
  const std::vector<std::string> installed = {".lock", "1.0.5", "current -> 1.0.5"};
  struct Case {
    const char* name;
    std::function<void(const fs::path& versions, const fs::path& elsewhere)> arrange;
  };
  const Case cases[] = {
      {"a link to a folder elsewhere where 1.0.5 goes",
       [](const fs::path& versions, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, versions / "1.0.5");
       }},
      {"a link to nothing",
       [](const fs::path& versions, const fs::path&) {
         fs::create_symlink("gone", versions / "1.0.5");
       }},
      {"a plain file",
       [](const fs::path& versions, const fs::path&) {
         write_bytes(versions / "1.0.5", "not a version");
       }},
      {"an install lock left read-only",
       [](const fs::path& versions, const fs::path&) {
         write_bytes(versions / ".lock", "");
         fs::permissions(versions / ".lock", fs::perms::owner_read | fs::perms::group_read |
                                                 fs::perms::others_read);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path versions = versions_folder(home.path());
    const fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(versions);
    write_bytes(elsewhere / "kept", "mine");
    c.arrange(versions, elsewhere);
    // Without root's power to write any file, as the user who installs has none.
    std::vector<std::string> command = {"env", "HOME=" + home.path().string(),
                                        source_path("scripts/install.sh").string(),
                                        TOLVI_BINARY_DIR};
    if (geteuid() == 0)
      command.insert(command.begin(), {"setpriv", "--bounding-set=-all", "--inh-caps=-all"});
    const auto run = run_tool(command);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(install_folder_listing(home.path()), installed);
    EXPECT_TRUE(current_is_complete(versions));
    EXPECT_EQ(read_bytes(elsewhere / "kept"), "mine");
  }
}

// An install lock of another user that only they may open stops the install command, which says
// why, as the program says it.
TEST(UpdateProgram, TheInstallCommandSaysWhyAnotherUsersLockStopsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "a lock of another user needs root to make";
  const passwd* other = getpwnam("nobody");
  ASSERT_NE(other, nullptr);
  TempDir home;
  const fs::path versions = versions_folder(home.path());
  const fs::path lock = versions / ".lock";
  write_bytes(lock, "");
  fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
  // The command and a build to install where the other user can read them: the checkout may lie
  // in a folder of root's own.
  const fs::path checkout = home.path() / "checkout";
  const fs::path command = checkout / "scripts" / "install.sh";
  fs::create_directories(command.parent_path());
  fs::copy_file(source_path("scripts/install.sh"), command);
  fs::permissions(command, fs::perms::owner_all);
  write_bytes(checkout / "build" / "CMakeCache.txt", "CMAKE_PROJECT_VERSION:STATIC=1.0.0\n");
  // The rest of HOME is the other user's, who runs the command.
  for (const auto& item : fs::recursive_directory_iterator(home.path())) {
    if (item.path() != lock) {
      ASSERT_EQ(lchown(item.path().c_str(), other->pw_uid, other->pw_gid), 0);
    }
  }
  ASSERT_EQ(chown(home.path().c_str(), other->pw_uid, other->pw_gid), 0);
  const auto run = run_tool({"setpriv", "--reuid=" + std::to_string(other->pw_uid),
                             "--regid=" + std::to_string(other->pw_gid), "--clear-groups", "env",
                             "HOME=" + home.path().string(), command.string(),
                             (checkout / "build").string()});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("the install lock " + lock.string() +
                         " belongs to root and this user may not open it; nothing installs until "
                         "that file is removed"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(install_folder_listing(home.path()), std::vector<std::string>{".lock"});
}

}  // namespace
}  // namespace tolvi::testing
