// The bindings: which chord Dictate gets from the organisation, the saved file and the presets;
// the key file's bytes; the once-only fallback note; a failed write keeping the old file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "account/org_config.h"
#include "hotkeys/bindings.h"
#include "hotkeys/refresh.h"
#include "hotkeys/saved_file.h"
#include "hotkeys/shortcut_text.h"
#include "support/lines.h"
#include "temp_dir.h"

namespace {

using namespace tolvi;
using namespace tolvi::hotkeys;
using tolvi::testing::read_bytes;
using tolvi::testing::TempDir;
using tolvi::testing::write_bytes;

const std::string kNoticeZ =
    "The usual keys are taken on this computer, so you got Ctrl+Super+Z for Dictate. Change them "
    "in Tolvi's settings.";

assist::Config org(std::optional<std::string> dictate, bool locked) {
  assist::Config c;
  c.dictation.on = true;
  c.hotkeys.dictate = std::move(dictate);
  c.hotkeysLocked = locked;
  return c;
}

void set_org(std::optional<assist::Config> config) {
  auto slot = assist::lock_org_config();
  slot->config = std::move(config);
}

// Starts from the key file at `path`, as a start-up would, with raw keys watched or not.
void start(const std::filesystem::path& path, bool pairs) {
  load_bindings(path);
  set_sources_known(pairs);
}

TEST(HotkeysBindings, ResolvesDictateFromOrganisationSavedChordAndPresets) {
  install_key_state();
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::optional<assist::Config> org;
    bool pairs;
    std::string chord;
    RowSource source;
    std::optional<std::string> note;
    bool active = true;
    bool bare_ctrl = false;
    bool single_modifier = false;
  };
  const std::string linux_k = "windows:Ctrl+Win;linux:Ctrl+Alt+K";
  const std::vector<Case> cases = {
      {"no file, raw keys watched", std::nullopt, std::nullopt, true, "Ctrl+Super",
       RowSource::Default, std::nullopt},
      {"no file, no raw keys", std::nullopt, std::nullopt, false, "Ctrl+Super+Z",
       RowSource::Fallback, kNoticeZ},
      {"an old default counts as nothing saved", R"({"dictate":"Ctrl+Alt+Space","welcomed":true})",
       std::nullopt, true, "Ctrl+Super", RowSource::Default, std::nullopt},
      {"organisation lock beats the saved chord", R"({"dictate":"Ctrl+Alt+J"})",
       org(linux_k, true), true, "Ctrl+Alt+K", RowSource::Org, std::nullopt},
      {"saved chord beats an unlocked organisation", R"({"dictate":"Ctrl+Alt+J"})",
       org(linux_k, false), true, "Ctrl+Alt+J", RowSource::Mine, std::nullopt},
      {"organisation when nothing is saved", std::nullopt, org(" linux: Ctrl+Alt+K ", false),
       true, "Ctrl+Alt+K", RowSource::Org, std::nullopt},
      {"macos:Fn is no organisation chord", std::nullopt, org("macos:Fn", true), true,
       "Ctrl+Super", RowSource::Default, std::nullopt},
      {"only the first linux piece is tried", std::nullopt,
       org("linux:Ctrl+Banana;linux:Ctrl+Alt+K", true), true, "Ctrl+Super", RowSource::Default,
       std::nullopt},
      {"an unparsable saved chord falls through to the organisation", R"({"dictate":"Ctrl+Banana"})",
       org("Ctrl+Alt+K", false), true, "Ctrl+Alt+K", RowSource::Org, std::nullopt},
      {"an unparsable saved chord falls through to the default", R"({"dictate":"Ctrl+Banana"})",
       std::nullopt, true, "Ctrl+Super", RowSource::Default, std::nullopt},
      {"a refused saved chord gets the first preset that works", R"({"dictate":"Ctrl+A"})",
       std::nullopt, true, "Ctrl+Super", RowSource::Fallback,
       "The usual keys are taken on this computer, so you got Ctrl+Super for Dictate. Change "
       "them in Tolvi's settings."},
      {"Ctrl alone", R"({"dictate":"Ctrl"})", std::nullopt, true, "Ctrl", RowSource::Mine,
       std::nullopt, true, true, true},
      {"Right Ctrl alone", R"({"dictate":"RightCtrl"})", std::nullopt, true, "RightCtrl",
       RowSource::Mine, std::nullopt, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "config/hotkeys.json";
    if (c.file) write_bytes(path, *c.file);
    set_org(c.org);
    start(path, c.pairs);
    DICTATE_BARE_CTRL = !c.bare_ctrl;
    DICTATE_SINGLE_MODIFIER = !c.single_modifier;
    {
      auto keys = lock_key_state();
      // Chords no case resolves to, so that each resolution replaces them.
      (*keys)->modifier_chords = {{HoldKey::Ask, Chord{std::nullopt, kAlt}}};
      (*keys)->held_keys = {"A"};
      (*keys)->spoiled = true;
      (*keys)->mods = kCtrl;
    }

    auto resolution = resolve_bindings();
    ASSERT_TRUE(resolution.has_value());
    EXPECT_EQ(resolution->note, c.note);
    auto guard = lock_bindings();
    const Bindings& b = guard->value();
    ASSERT_EQ(b.hold.size(), 1u);
    EXPECT_EQ(hotkey_label(b.hold[0].chord), c.chord);
    EXPECT_EQ(row_source_word(b.hold[0].source), std::string(row_source_word(c.source)));
    EXPECT_EQ(b.off[1], "not_here");
    EXPECT_EQ(b.off[2], "not_here");
    EXPECT_EQ(b.locked, c.org && c.org->hotkeysLocked);
    EXPECT_EQ(b.saved.noticed, c.note);
    EXPECT_EQ(DICTATE_BARE_CTRL.load(), c.bare_ctrl);
    EXPECT_EQ(DICTATE_SINGLE_MODIFIER.load(), c.single_modifier);
    ASSERT_EQ(resolution->active.size(), 1u);
    EXPECT_EQ(resolution->active[0].first, HoldKey::Dictate);
    EXPECT_EQ(resolution->active[0].second, b.hold[0].chord);

    // The X11 watcher's share: chords of modifiers alone, and a fresh start of its key tracking.
    auto keys = lock_key_state();
    const bool keyless = !b.hold[0].chord.key;
    ASSERT_EQ((*keys)->modifier_chords.size(), keyless ? 1u : 0u);
    if (keyless) {
      EXPECT_EQ((*keys)->modifier_chords[0].second, b.hold[0].chord);
    }
    EXPECT_TRUE((*keys)->held_keys.empty());
    EXPECT_FALSE((*keys)->spoiled);
    EXPECT_EQ((*keys)->mods, 0);
    // The file is written only for a new note.
    EXPECT_EQ(std::filesystem::exists(path), c.file.has_value() || c.note.has_value());
  }
  set_org(std::nullopt);
}

// A second resolution while the chord is held (the organisation's configuration arriving
// mid-hold): the same chords keep the hold's keys, so its release still stops the dictation; new
// chords end the held one at once instead of leaving the hold open.
TEST(HotkeysBindings, AResolutionWhileTheChordIsHeld) {
  install_key_state();
  auto [tx, rx] = bounded_queue<KeyMessage>(16);
  ACTION_SENDER.set(std::move(tx));
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "chords replaced" : "same chords");
    TempDir dir;
    const auto path = dir / "config/hotkeys.json";
    set_org(std::nullopt);
    start(path, true);
    ASSERT_TRUE(resolve_bindings().has_value());  // Ctrl+Super, a chord of modifiers alone
    {
      auto keys = lock_key_state();
      (*keys)->mods = kCtrl | kSuper;
      (*keys)->active_chord = HoldKey::Dictate;
      (*keys)->at(HoldKey::Dictate) = {true, 0, false, true, false, false};
    }
    if (replaced) write_bytes(path, R"({"dictate":"Ctrl"})");
    if (replaced) start(path, true);
    ASSERT_TRUE(resolve_bindings().has_value());

    auto keys = lock_key_state();
    EXPECT_EQ((*keys)->active_chord.has_value(), !replaced);
    EXPECT_EQ((*keys)->mods, replaced ? 0 : (kCtrl | kSuper));
    keys.reset();
    auto sent = rx.try_recv();
    if (replaced) {
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(std::get<Action>(*sent), Action::dictate_stop());
    } else {
      EXPECT_FALSE(sent.has_value());
    }
  }
}

TEST(HotkeysBindings, DictationTurnedOffByTheOrganisationKeepsTheBindingButWatchesNothing) {
  install_key_state();
  TempDir dir;
  assist::Config c = org(std::nullopt, false);
  c.dictation = {"self_off", false};
  set_org(c);
  start(dir / "hotkeys.json", true);
  auto resolution = resolve_bindings();
  ASSERT_TRUE(resolution.has_value());
  EXPECT_TRUE(resolution->active.empty());
  auto guard = lock_bindings();
  ASSERT_EQ(guard->value().hold.size(), 1u);
  EXPECT_EQ(hotkey_label(guard->value().hold[0].chord), "Ctrl+Super");
  EXPECT_EQ(guard->value().off[0], "self_off");
  EXPECT_TRUE(lock_key_state().value()->modifier_chords.empty());
}

TEST(HotkeysBindings, WithoutARecordNothingIsResolved) {
  EXPECT_FALSE(resolve_bindings().has_value());
  refresh_bindings(nullptr, true);  // the organisation task may come first: nothing happens
  say_once("linux-wayland", "t", "b");
  EXPECT_FALSE(lock_bindings()->has_value());
}

// At start-up the organisation's configuration may arrive while the key watcher has not said yet
// whether it watches raw keys: resolving then would take Ctrl+Super for unwatchable and note a
// fallback for good. Nothing resolves until the key sources are known.
TEST(HotkeysBindings, NothingResolvesBeforeTheKeySourcesAreKnown) {
  install_key_state();
  TempDir dir;
  const auto path = dir / "hotkeys.json";
  set_org(org(std::nullopt, false));
  load_bindings(path);
  refresh_bindings(nullptr, true);  // the configuration's arrival
  EXPECT_TRUE(lock_bindings()->value().hold.empty());
  EXPECT_FALSE(std::filesystem::exists(path)) << read_bytes(path);

  set_sources_known(true);
  refresh_bindings(nullptr, true);  // the start-up's own resolution
  {
    auto guard = lock_bindings();
    ASSERT_EQ(guard->value().hold.size(), 1u);
    EXPECT_EQ(hotkey_label(guard->value().hold[0].chord), "Ctrl+Super");
    EXPECT_EQ(guard->value().saved.noticed, std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  set_org(std::nullopt);
}

TEST(HotkeysBindings, FallbackNoteIsGivenOnceAndNeverAgainAcrossRestarts) {
  TempDir dir;
  const auto path = dir / "hotkeys.json";
  start(path, false);
  auto first = resolve_bindings();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->note, kNoticeZ);
  EXPECT_EQ(read_bytes(path), "{\n  \"welcomed\": false,\n  \"noticed\": \"" + kNoticeZ + "\"\n}");

  auto again = resolve_bindings();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->note, std::nullopt);
  EXPECT_GT(again->generation, first->generation);

  start(path, false);  // the next start, same outcome
  auto restarted = resolve_bindings();
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ(restarted->note, std::nullopt);

  start(path, true);  // the usual keys work again: no note, and the old one stays recorded
  auto fine = resolve_bindings();
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->note, std::nullopt);
  EXPECT_EQ(lock_bindings()->value().saved.noticed, kNoticeZ);
}

TEST(HotkeysSavedFile, ReadsLeniently) {
  struct Case {
    std::string text;
    std::string written;  // the record as it would be written back
  };
  const std::string empty = "{\n  \"welcomed\": false\n}";
  const std::vector<Case> cases = {
      {"", empty},
      {"[]", empty},
      {"{\"welcomed\": \"yes\"}", empty},
      {"{\"said\": [1]}", empty},
      {"{\"said\": \"linux-wayland\"}", empty},
      {"{\"dictate\": \"Ctrl\", \"dictate\": \"Ctrl+Super\"}", empty},
      {"\xEF\xBB\xBF{\"welcomed\": true}", empty},
      {"{\"welcomed\": true} x", empty},
      {"{\"said\": [\"b\", \"a\"], \"more\": {\"x\": 1}, \"toggle\": null, \"welcomed\": true, "
       "\"dictate\": \"RightCtrl\", \"noticed\": null}",
       "{\n  \"dictate\": \"RightCtrl\",\n  \"welcomed\": true,\n  \"said\": [\n    \"b\",\n    "
       "\"a\"\n  ]\n}"},
      {"{\"dictate\": \"Ctrl+Alt+Space\", \"ask\": \"Ctrl+Alt+H\", \"draw\": \"Ctrl+Alt+D\", "
       "\"toggle\": \"Ctrl+Alt+Space\", \"pasteLast\": \"Ctrl+Alt+D\", \"said\": null}",
       "{\n  \"pasteLast\": \"Ctrl+Alt+D\",\n  \"toggle\": \"Ctrl+Alt+Space\",\n  \"welcomed\": "
       "false\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(saved_text(parse_saved(c.text)), c.written);
  }
}

TEST(HotkeysSavedFile, WrittenBackByteForByteInTheFileOrder) {
  TempDir dir;
  const auto path = dir / "config/hotkeys.json";
  write_bytes(path,
              "{\"said\":[\"mic-settings-where\"],\"noticed\":\"n\",\"welcomed\":true,"
              "\"toggle\":\"Ctrl+Space\",\"pasteLast\":\"Alt+Super+V\",\"draw\":\"Ctrl+Super+A\","
              "\"ask\":\"Shift+Super\",\"dictate\":\"Ctrl+Super\",\"unknown\":[1,2]}");
  start(path, true);
  say_once("linux-wayland", "title", "body");  // a once-only notice writes the file
  say_once("linux-wayland", "title", "body");
  EXPECT_EQ(read_bytes(path),
            "{\n"
            "  \"dictate\": \"Ctrl+Super\",\n"
            "  \"ask\": \"Shift+Super\",\n"
            "  \"draw\": \"Ctrl+Super+A\",\n"
            "  \"pasteLast\": \"Alt+Super+V\",\n"
            "  \"toggle\": \"Ctrl+Space\",\n"
            "  \"welcomed\": true,\n"
            "  \"noticed\": \"n\",\n"
            "  \"said\": [\n"
            "    \"mic-settings-where\",\n"
            "    \"linux-wayland\"\n"
            "  ]\n"
            "}");
  start(path, true);  // read again, as at the next start
  EXPECT_EQ(lock_bindings()->value().saved.said,
            (std::vector<std::string>{"mic-settings-where", "linux-wayland"}));
}

// A write that runs out of room (here: a file-size limit) must leave the user's chords and
// notices as they were, never a cut-off or empty file.
TEST(HotkeysSavedFile, AFailedWriteKeepsTheOldFile) {
  TempDir dir;
  const auto path = dir / "hotkeys.json";
  const std::string before = "{\n  \"dictate\": \"Ctrl+Alt+K\",\n  \"welcomed\": true\n}";
  write_bytes(path, before);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    start(path, true);
    say_once("linux-wayland", "title", "body");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(read_bytes(path), before);
}

// The key file as users leave it: a link into their dotfiles, something that is no file at all,
// a text that is not a key file. The start never waits, the link stays a link, and no text of
// the user's is lost without a trace.
TEST(HotkeysSavedFile, WhateverStandsInItsPlaceTheStartGoesOnAndNothingIsLost) {
  TempDir dir;
  const auto path = dir / "config/hotkeys.json";
  const std::string mine = "{\n  \"dictate\": \"Ctrl+Alt+K\",\n  \"welcomed\": true\n}";
  const std::string welcomed = "{\n  \"dictate\": \"Ctrl+Alt+K\",\n  \"welcomed\": true,\n"
                               "  \"said\": [\n    \"linux-wayland\"\n  ]\n}";
  const auto restart_and_write = [&] {
    start(path, true);
    say_once("linux-wayland", "title", "body");  // a write
  };

  // A link: the file it leads to changes, beside it; the link stays.
  write_bytes(dir / "dotfiles/hotkeys.json", mine);
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_symlink("../dotfiles/hotkeys.json", path);
  restart_and_write();
  EXPECT_EQ(lock_bindings()->value().saved.dictate, "Ctrl+Alt+K");
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_bytes(dir / "dotfiles/hotkeys.json"), welcomed);
  std::filesystem::remove(path);

  // A FIFO: read as no file, without waiting for a writer that never comes.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto loading = std::async(std::launch::async, [&] { start(path, true); });
  if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reading the key file waited on a FIFO";
    std::ofstream(path) << "";  // lets the reader go
  }
  loading.get();
  EXPECT_EQ(lock_bindings()->value().saved.dictate, std::nullopt);
  std::filesystem::remove(path);

  // Not a key file: its text is kept aside, once, before the first write replaces it.
  const std::string broken = "{\"dictate\": \"Ctrl+Alt+K\",}";
  write_bytes(path, broken);
  tolvi::testing::LogCapture log;
  start(path, true);
  start(path, true);  // the same text again: kept aside already
  restart_and_write();
  EXPECT_EQ(read_bytes(dir / "config/hotkeys.json.bad"), broken);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[hotkeys] " + path.string() +
                             " cannot be read as key settings: kept as " + path.string() +
                             ".bad; the keys start afresh"});
  EXPECT_EQ(read_bytes(path), "{\n  \"welcomed\": false,\n  \"said\": [\n    \"linux-wayland\"\n  ]\n}");
}

// Something far larger than any key file took its name: it is never read or copied but moved
// aside whole, once, and a ".new" that a killed write left behind is gone at the next start.
TEST(HotkeysSavedFile, AFileTooLargeToBeOneIsMovedAsideWholeAndAnUnfinishedWriteCleared) {
  TempDir dir;
  const auto path = dir / "config/hotkeys.json";
  write_bytes(path, "{\"dictate\": \"Ctrl+Alt+K\"}");
  std::filesystem::resize_file(path, 64 << 20);  // a valid start, then 64 MiB of zero bytes
  write_bytes(dir / "config/hotkeys.json.new", "{\"dictate\": \"Ctr");
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  tolvi::testing::LogCapture log;
  start(path, true);
  EXPECT_EQ(lock_bindings()->value().saved.dictate, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "config/hotkeys.json.new"));
  EXPECT_FALSE(std::filesystem::exists(path));
  struct stat kept {};
  ASSERT_EQ(stat((dir / "config/hotkeys.json.bad").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, before.st_ino) << "copied rather than moved";
  EXPECT_EQ(kept.st_size, before.st_size);

  start(path, true);  // nothing is there to look at again
  say_once("linux-wayland", "title", "body");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[hotkeys] " + path.string() +
                             " cannot be read as key settings: kept as " + path.string() +
                             ".bad; the keys start afresh"});
  EXPECT_EQ(read_bytes(path), "{\n  \"welcomed\": false,\n  \"said\": [\n    \"linux-wayland\"\n  ]\n}");

  // Just at the cap it is still a key file.
  std::string padded = "{\"dictate\": \"Ctrl+Alt+K\"}";
  padded.resize(kKeyFileCap, ' ');
  write_bytes(path, padded);
  start(path, true);
  EXPECT_EQ(lock_bindings()->value().saved.dictate, "Ctrl+Alt+K");
  EXPECT_EQ(log.lines().size(), 1u);
}

// What the global-shortcut plugin is asked to grab for a chord.
TEST(HotkeysShortcutText, ChordsBecomeGrabsOrNothing) {
  namespace plugins = tolvi::shell::plugins;
  struct Case {
    std::string chord;
    std::string text;
    std::optional<plugins::Accelerator> grab;
  };
  const std::uint32_t ctrl = plugins::kControlMask, alt = plugins::kAltMask,
                      shift = plugins::kShiftMask, super = plugins::kSuperMask;
  const std::vector<Case> cases = {
      {"Ctrl+Alt+Space", "Ctrl+Alt+Space", plugins::Accelerator{"space", ctrl | alt}},
      {"Alt+Shift+V", "Alt+Shift+V", plugins::Accelerator{"v", alt | shift}},
      {"Ctrl+Super+Z", "Ctrl+Super+Z", plugins::Accelerator{"z", ctrl | super}},
      {"Super+Ctrl+PageUp", "Ctrl+Super+PageUp", plugins::Accelerator{"Prior", ctrl | super}},
      {"Ctrl+Alt+Quote", "Ctrl+Alt+Quote", plugins::Accelerator{"apostrophe", ctrl | alt}},
      {"Ctrl+Shift+F24", "Ctrl+Shift+F24", plugins::Accelerator{"F24", ctrl | shift}},
      {"Ctrl+Alt+5", "Ctrl+Alt+5", plugins::Accelerator{"5", ctrl | alt}},
      {"Fn+Ctrl+A", "Ctrl+A", plugins::Accelerator{"a", ctrl}},  // Fn has no place in a grab
      {"Ctrl+Super", "Ctrl+Super", std::nullopt},                  // the X11 watcher's
      {"RightCtrl", "Ctrl", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chord);
    const std::string text = shortcut_text(parse_hotkey(c.chord).value());
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(parse_shortcut(text), c.grab);
  }
  // Texts from a hand-edited file: names in any case; a key must come last, and only one.
  EXPECT_EQ(parse_shortcut(" ctrl + ALT + f5 "), (plugins::Accelerator{"F5", ctrl | alt}));
  EXPECT_EQ(parse_shortcut("Ctrl+A+B"), std::nullopt);
  EXPECT_EQ(parse_shortcut("A+Ctrl"), std::nullopt);
  EXPECT_EQ(parse_shortcut("Fn+A"), std::nullopt);
  EXPECT_EQ(parse_shortcut("Ctrl+Banana"), std::nullopt);
}

}  // namespace
