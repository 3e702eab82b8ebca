// The files behind the settings page as its commands reach them: a settings file too large to
// be one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_page.h"
#include "settings/store.h"
#include "support/lines.h"
#include "unit/temp_dir.h"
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

}  // namespace
}  // namespace tolvi::testing
