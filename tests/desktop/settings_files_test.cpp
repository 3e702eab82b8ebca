// The files behind the settings page as its commands reach them: a settings file too large to
// be one, and kept dictations behind a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/history/history.h"
#include "command_page.h"
#include "settings/store.h"
#include "support/lines.h"
#include "unit/temp_dir.h"
#include "keyring/keyring_helpers.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"

namespace tolvi::testing {
namespace {

namespace fs = std::filesystem;

// Something far larger than any settings file took its name, itself or behind a link: the start
// takes the defaults, and the file goes aside whole (the link stays) before a save from the page
// puts the settings in its place.
TEST(SettingsPageFiles, ASettingsFileTooLargeToBeOneIsSetAsideBeforeASave) {
  const fs::path named = config_dir() / "settings.json";
  const fs::path dotfile = home() / "dotfiles" / "tolvi-settings.json";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "behind a link" : "the file itself");
    const fs::path file = link ? dotfile : named;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"volume":20})";
    fs::resize_file(file, std::uintmax_t{64} << 20);
    if (link) fs::create_symlink(file, named);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    LogCapture log;
    lib::load_settings();
    Harness h = command_page(Json::array({
        call("state", "settings_state"),
        call("save", "settings_set", {{"prefs", {{"volume", 30}}}}),
    }));
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(h.reports["state"]["ok"]["prefs"]["volume"], 70);
    EXPECT_EQ(h.reports["save"], Json({{"ok", nullptr}}));
    std::vector<std::string> said;
    for (const auto& line : log.lines())
      if (line.starts_with("[settings] ")) said.push_back(line);
    EXPECT_EQ(said, std::vector<std::string>{"[settings] " + file.string() +
                                             " cannot be read as settings: kept as " +
                                             file.string() + ".bad; the settings start afresh"});
    struct stat kept {};
    ASSERT_EQ(stat((file.string() + ".bad").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, before.st_ino) << "copied rather than moved";
    EXPECT_EQ(kept.st_size, before.st_size);
    EXPECT_EQ(fs::is_symlink(named), link);
    settings_window::Prefs saved = settings_window::default_prefs();
    saved.volume = 30;
    EXPECT_EQ(read_bytes(named), settings_window::serialize_prefs(saved));
    for (const fs::path& p : {named, dotfile, fs::path(file.string() + ".bad")}) fs::remove(p);
  }
}

// The kept dictations behind a link (into a synced folder, say): every way the page deletes them
// deletes the file the link leads to, so no enciphered copy stays there, and keeps the link, so
// the next dictation is kept behind it again.
TEST(SettingsPageFiles, KeptDictationsBehindALinkAreDeletedThereAndTheLinkStays) {
  ASSERT_TRUE(start_keyring());
  lib::load_settings();
  const fs::path named = dictation_history::history_path().value();
  const fs::path target = home() / "sync" / "dictations.bin";
  fs::create_directories(named.parent_path());
  fs::create_symlink(target, named);
  const auto kept_behind_the_link = [&](const char* words) {
    dictation_history::keep_dictation(words);
    ASSERT_TRUE(fs::is_symlink(named));
    ASSERT_TRUE(fs::exists(target));
    const auto page = dictation_history::page_entries(10, std::nullopt, std::nullopt);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].text, words);
  };
  kept_behind_the_link("one");

  // Each step's calls, given the newest kept dictation.
  struct Step {
    const char* what;
    std::function<Json(std::uint64_t newest)> calls;
  };
  const Step steps[] = {
      {"history_clear", [](auto) { return Json::array({call("clear", "history_clear")}); }},
      {"settings_clear_history",
       [](auto) { return Json::array({call("clear", "settings_clear_history")}); }},
      {"history turned off",
       [](auto) {
         return Json::array({call("off", "settings_set", {{"prefs", {{"history", false}}}}),
                             call("on", "settings_set", {{"prefs", {{"history", true}}}})});
       }},
      {"the last one deleted",
       [](std::uint64_t newest) {
         return Json::array({call("delete", "history_delete", {{"at", newest}})});
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto newest = dictation_history::page_entries(1, std::nullopt, std::nullopt);
    ASSERT_EQ(newest.items.size(), 1u);
    Harness h = command_page(step.calls(newest.items[0].at));
    ASSERT_EQ(h.run(), 0);
    for (const auto& [label, answer] : h.reports)
      EXPECT_FALSE(answer.is_object() && answer.contains("err")) << label << ": " << answer;
    EXPECT_TRUE(fs::is_symlink(named));
    EXPECT_FALSE(fs::exists(target));
    kept_behind_the_link(step.what);
  }
}

}  // namespace
}  // namespace tolvi::testing
