// The file that carries the clipboard across an update's restart: written fresh, never through a
// link, never to disk when the copy is marked secret, served only within two minutes of its
// writing, and one per process, so that two sessions restarting at once each get their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dictation/clipboard_handover.h"
#include "unit/temp_dir.h"

namespace tolvi::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

shell::ClipboardContents copy_of(const std::string& text, bool secret = false) {
  shell::ClipboardContents c;
  c.text = text;
  c.targets.push_back({"UTF8_STRING", "UTF8_STRING", 8, text});
  c.secret = secret;
  return c;
}

struct ClipboardFile : ::testing::Test {
  TempDir home;
  TempDir runtime;
  const fs::path data = home.path() / ".local" / "share" / "Brov Dictation";
  const pid_t pid = 4242;
  fs::path runtime_file(pid_t p) const {
    return runtime.path() / ("brov-dictation-clipboard-" + std::to_string(p) + ".json");
  }
  fs::path data_file(pid_t p) const {
    return data / ("clipboard-at-restart-" + std::to_string(p) + ".json");
  }
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    fs::permissions(runtime.path(), fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  }
  std::string taken_text(pid_t p) {
    auto taken = dictation::take_clipboard_file(p);
    return taken && taken->text ? *taken->text : "(none)";
  }
};

TEST_F(ClipboardFile, ALinkAtItsNameIsReplacedNotWrittenThroughNorRead) {
  const fs::path elsewhere = home.path() / "notes.txt";
  write_bytes(elsewhere, "the user's notes");
  fs::create_symlink(elsewhere, runtime_file(pid));
  ASSERT_EQ(dictation::write_clipboard_file(copy_of("copied"), pid), true);
  EXPECT_EQ(read_bytes(elsewhere), "the user's notes");
  EXPECT_FALSE(fs::is_symlink(runtime_file(pid)));
  EXPECT_EQ(fs::status(runtime_file(pid)).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(taken_text(pid), "copied");

  // A link put at its name, to a file that would be served.
  ASSERT_EQ(dictation::write_clipboard_file(copy_of("planted"), 1), true);
  fs::rename(runtime_file(1), home.path() / "planted.json");
  fs::create_symlink(home.path() / "planted.json", runtime_file(pid));
  EXPECT_EQ(taken_text(pid), "(none)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(runtime_file(pid))));
  EXPECT_TRUE(fs::exists(home.path() / "planted.json"));
}

TEST_F(ClipboardFile, ACopyMarkedSecretNeverGoesToDisk) {
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(dictation::write_clipboard_file(copy_of("a password", true), pid), false);
  EXPECT_FALSE(fs::exists(data_file(pid)));
  EXPECT_EQ(taken_text(pid), "(none)");
  // Not marked: the data folder keeps it.
  ASSERT_EQ(dictation::write_clipboard_file(copy_of("copied"), pid), true);
  EXPECT_TRUE(fs::exists(data_file(pid)));
  EXPECT_EQ(taken_text(pid), "copied");
  EXPECT_FALSE(fs::exists(data_file(pid)));
  // In the runtime folder (memory) it goes as any copy.
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ASSERT_EQ(dictation::write_clipboard_file(copy_of("a password", true), pid), true);
  EXPECT_FALSE(fs::exists(data_file(pid)));
  const auto taken = dictation::take_clipboard_file(pid);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text, "a password");
  EXPECT_TRUE(taken->secret);
}

TEST_F(ClipboardFile, OnlyAFileWrittenWithinTwoMinutesIsServed) {
  struct Case {
    const char* name;
    std::chrono::seconds dated;  // from now
    bool served;
  };
  const Case cases[] = {{"just now", 0s, true},
                        {"a minute ago", -60s, true},
                        {"three minutes ago", -180s, false},
                        {"an hour ahead", 3600s, false},
                        {"a minute ahead", 60s, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(dictation::write_clipboard_file(copy_of("copied"), pid), true);
    fs::last_write_time(runtime_file(pid), fs::file_time_type::clock::now() + c.dated);
    EXPECT_EQ(taken_text(pid), c.served ? "copied" : "(none)");
    EXPECT_FALSE(fs::exists(runtime_file(pid)));
  }
}

TEST_F(ClipboardFile, TwoProcessesRestartingAtOnceEachTakeTheirOwn) {
  ASSERT_EQ(dictation::write_clipboard_file(copy_of("first session's copy"), 100), true);
  ASSERT_EQ(dictation::write_clipboard_file(copy_of("second session's copy"), 200), true);
  EXPECT_EQ(taken_text(200), "second session's copy");
  EXPECT_EQ(taken_text(100), "first session's copy");
  EXPECT_EQ(taken_text(100), "(none)");
}

}  // namespace
}  // namespace tolvi::testing
