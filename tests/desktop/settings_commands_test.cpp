// The settings page's commands called the way the page calls them: from a page in the real web
// view, through the bridge and the program's command table. Saving settings and its cascade,
// the page's state, login autostart, the outside places (stand-in programs on PATH record what
// they were started with), the kept dictations under a real keyring, and the account view.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/history/history.h"
#include "account/secure_store.h"
#include "account/token_override.h"
#include "command_page.h"
#include "harness.h"
#include "net/service.h"
#include "settings/store.h"
#include "shell/builtin_plugins.h"
#include "support/lines.h"
#include "unit/temp_dir.h"
#include "windows/tray/tray.h"
#include "keyring/keyring_helpers.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"

namespace tolvi::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SettingsCommands, SavingNormalisesKeepsOneWholeFileAndRunsTheCascade) {
  ASSERT_TRUE(start_keyring());
  fake::ScopedFakeBrov brov;
  lib::testing::set_web_origin("https://web.test");
  lib::load_settings();
  for (const char* words : {"one", "two", "three"}) dictation_history::keep_dictation(words);
  const auto history_file = dictation_history::history_path().value();
  ASSERT_TRUE(fs::exists(history_file));

  // As a page sends them (JSON text: whole numbers read as unsigned).
  const Json a = Json::parse(R"({"microphone":"USB A","volume":10})");
  const Json b = Json::parse(R"({"microphone":"USB B","volume":20,"pillTop":true})");
  Harness h = command_page(Json::array({
      call("state", "settings_state"),
      call("bare", "settings_set"),
      call("loud", "settings_set", {{"prefs", {{"volume", 300}}}}),
      call("negative", "settings_set", {{"prefs", {{"volume", -1}}}}),
      call("text switch", "settings_set", {{"prefs", {{"polish", "yes"}}}}),
      call("not a record", "settings_set", {{"prefs", 5}}),
      call("normalised", "settings_set",
           {{"prefs",
             {{"volume", 150}, {"language", "pt_BR"}, {"microphone", "  "}, {"motion", "On"},
              {"historyDays", 14}, {"unknown", 1}}}}),
      call("state after", "settings_state"),
      call("history off", "settings_set", {{"prefs", {{"history", false}}}}),
      call("state without history", "settings_state"),
      Json::array({"", "together",
                   Json::array({call("a", "settings_set", {{"prefs", a}}),
                                call("b", "settings_set", {{"prefs", b}})})}),
  }));
  ASSERT_EQ(h.run(), 0);
  auto& r = h.reports;

  const Json state = r["state"]["ok"];
  EXPECT_EQ(state["version"], "1.0.5");
  EXPECT_EQ(state["os"], "linux");
  EXPECT_EQ(state["prefs"], Json(settings_window::prefs_to_json(settings_window::default_prefs())));
  ASSERT_TRUE(state["microphones"].is_array());
  ASSERT_FALSE(state["microphones"].empty());
  EXPECT_EQ(state["microphones"][0], "default");
  EXPECT_EQ(state["autostart"], false);  // no autostart plugin in this test
  EXPECT_TRUE(state["autostartNote"].is_null());
  EXPECT_EQ(state["history"], 3);
  EXPECT_EQ(state["site"], "https://web.test");
  EXPECT_EQ(state["accessibility"], true);

  EXPECT_EQ(error_of(r["bare"]), "command settings_set missing required key prefs");
  for (const char* refused : {"loud", "negative", "text switch", "not a record"})
    EXPECT_TRUE(error_of(r[refused]).starts_with("invalid args `prefs` for command `settings_set`: "))
        << refused << ": " << r[refused];

  EXPECT_EQ(r["normalised"], Json({{"ok", nullptr}}));
  const Json saved = r["state after"]["ok"]["prefs"];
  EXPECT_EQ(saved["volume"], 100);
  EXPECT_TRUE(saved["language"].is_null());
  EXPECT_TRUE(saved["microphone"].is_null());
  EXPECT_EQ(saved["motion"], "system");
  EXPECT_EQ(saved["historyDays"], 7);
  EXPECT_EQ(r["state after"]["ok"]["history"], 3);

  // Turning history off deleted what was kept.
  EXPECT_EQ(r["history off"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["state without history"]["ok"]["history"], 0);
  EXPECT_FALSE(fs::exists(history_file));

  // Two saves at once: the file is exactly one of the two records, the one in force.
  EXPECT_EQ(r["a"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["b"], Json({{"ok", nullptr}}));
  const std::string file = read_bytes(config_dir() / "settings.json");
  const std::string as_a = settings_window::serialize_prefs(settings_window::prefs_from_json(a).value());
  const std::string as_b = settings_window::serialize_prefs(settings_window::prefs_from_json(b).value());
  EXPECT_TRUE(file == as_a || file == as_b) << file;
  EXPECT_EQ(file, settings_window::serialize_prefs(settings_window::settings_snapshot()));
  // Each save told the page to read its state again.
  EXPECT_EQ(r["changed"], 4);
}

// Each place the page opens, as the started program sees its arguments.
TEST(SettingsCommands, OutsidePlacesStartTheirProgramWithAnArgumentVector) {
  lib::testing::set_web_origin("https://web.test");
  const fs::path bin = home() / "bin";
  const fs::path started = home() / "started";
  fs::create_directories(bin);
  for (const char* name : {"xdg-open", "gnome-control-center"}) {
    // Shell built-ins only: the test takes the system's programs off PATH. The line goes out in
    // one write, since several of them run at once.
    std::ofstream(bin / name) << "#!/bin/sh\nline='" << name << "'\n"
                              << "for a in \"$@\"; do line=\"$line [$a]\"; done\n"
                              << "printf '%s\\n' \"$line\" >> \"" << started.string() << "\"\n";
    chmod((bin / name).c_str(), 0755);
  }
  const std::string system_path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + system_path).c_str(), 1);

  Harness h = command_page(Json::array({
      call("site", "settings_open", {{"what", "site"}}),
      call("terms", "settings_open", {{"what", "terms"}}),
      call("privacy", "settings_open", {{"what", "privacy"}}),
      call("contact", "settings_open", {{"what", "contact"}}),
      call("account", "settings_open", {{"what", "account"}}),
      call("pricing", "settings_open", {{"what", "pricing"}}),
      call("microphone", "settings_open", {{"what", "microphone"}}),
      call("no sound panel", "drop", {{"program", "gnome-control-center"}, {"after", 7}}),
      call("microphone by the opener", "settings_open", {{"what", "microphone"}}),
      call("nothing on PATH", "drop", {{"program", "xdg-open"}, {"after", 8}}),
      call("microphone nowhere", "settings_open", {{"what", "microphone"}}),
      call("contact nowhere", "settings_open", {{"what", "contact"}}),
      call("accessibility", "settings_open", {{"what", "accessibility"}}),
      call("bare", "settings_open"),
  }));
  const auto lines_started = [&] {
    std::ifstream in(started);
    std::multiset<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  };
  // The test's own command takes a stand-in away (and the system's programs off PATH) once the
  // programs started so far have read their scripts.
  h.extra = [&](shell::Call& c, shell::App&) {
    if (c.command != "drop") return false;
    const std::size_t after = c.args.value("after", 0);
    wait_until([&] { return lines_started().size() >= after; });
    fs::remove(bin / c.args.value("program", ""));
    setenv("PATH", bin.c_str(), 1);
    c.reply.ok(nullptr);
    return true;
  };
  ASSERT_EQ(h.run(), 0);
  setenv("PATH", system_path.c_str(), 1);
  auto& r = h.reports;
  for (const char* opened : {"site", "terms", "privacy", "contact", "account", "pricing",
                             "microphone", "microphone by the opener"})
    EXPECT_EQ(r[opened], Json({{"ok", nullptr}})) << opened;
  EXPECT_EQ(error_of(r["microphone nowhere"]),
            "Open your system's sound settings to choose a microphone.");
  EXPECT_TRUE(error_of(r["contact nowhere"]).starts_with("xdg-open could not be started: "))
      << r["contact nowhere"];
  EXPECT_EQ(error_of(r["accessibility"]), "Nothing to open.");
  EXPECT_EQ(error_of(r["bare"]), "command settings_open missing required key what");

  // The programs were not waited for: wait for what they wrote.
  const std::multiset<std::string> want = {
      "xdg-open [https://web.test/]",
      "xdg-open [https://web.test/terms]",
      "xdg-open [https://web.test/privacy]",
      "xdg-open [mailto:support@brov.dev]",
      "xdg-open [https://web.test/account]",
      "xdg-open [https://web.test/pricing]",
      "gnome-control-center [sound]",
      "xdg-open [settings://sound]",
  };
  wait_until([&] { return lines_started().size() >= want.size(); });
  EXPECT_EQ(lines_started(), want);
}

// A program the page opens runs in the user's own environment: none of the switches the program
// set for GTK and WebKit (the renderer it chose for this screen among them) reach it.
TEST(SettingsCommands, AnOpenedProgramInheritsNoSwitchSetForWebKit) {
  lib::testing::set_web_origin("https://web.test");
  const fs::path bin = home() / "bin";
  const fs::path seen = home() / "environment";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nenv > '" << seen.string() << ".part'\nmv '"
                                  << seen.string() << ".part' '" << seen.string() << "'\n";
  chmod((bin / "xdg-open").c_str(), 0755);
  const std::string system_path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + system_path).c_str(), 1);
  Harness h = command_page(Json::array({call("site", "settings_open", {{"what", "site"}})}));
  ASSERT_EQ(h.run(), 0);
  setenv("PATH", system_path.c_str(), 1);
  EXPECT_EQ(h.reports["site"], Json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(seen); }));
  std::set<std::string> names;
  std::ifstream in(seen);
  for (std::string line; std::getline(in, line);) names.insert(line.substr(0, line.find('=')));
  EXPECT_TRUE(names.contains("HOME"));
  // Nothing composites this screen: the program set each of these for itself.
  for (const char* own : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"}) {
    EXPECT_NE(std::getenv(own), nullptr) << own;
    EXPECT_FALSE(names.contains(own)) << own;
  }
}

TEST(SettingsCommands, LoginAutostartFollowsThePage) {
  Harness h = command_page(Json::array({
      call("on", "settings_autostart", {{"on", true}}),
      call("state on", "settings_state"),
      call("off", "settings_autostart", {{"on", false}}),
      call("state off", "settings_state"),
      call("bare", "settings_autostart"),
  }));
  h.configure = [](shell::Builder& b) {
    b.plugin(std::make_unique<shell::Autostart>("brov-dictation", "Tolvi test",
                                                std::vector<std::string>{"--autostart"}));
  };
  const fs::path entry = fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" /
                         "brov-dictation.desktop";
  bool entry_while_on = false;
  h.extra = [&](shell::Call& c, shell::App&) {
    if (c.command == "report" && c.args.value("name", "") == "state on")
      entry_while_on = fs::exists(entry);
    return false;
  };
  ASSERT_EQ(h.run(), 0);
  auto& r = h.reports;
  EXPECT_EQ(r["on"], Json({{"ok", true}}));
  EXPECT_EQ(r["state on"]["ok"]["autostart"], true);
  EXPECT_TRUE(entry_while_on);
  EXPECT_EQ(r["off"], Json({{"ok", false}}));
  EXPECT_EQ(r["state off"]["ok"]["autostart"], false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(error_of(r["bare"]), "command settings_autostart missing required key on");
}

// The kept dictations under a real keyring: pages that follow one another, a search, a delete.
TEST(SettingsCommands, KeptDictationsPageSearchAndDelete) {
  ASSERT_TRUE(start_keyring());
  lib::load_settings();
  for (int i = 1; i <= 25; ++i)
    dictation_history::keep_dictation(i == 7 ? "Grüße aus  Berlin\nnumber 7" : fmt::format("note {}", i));
  auto kept = dictation_history::page_entries(200, std::nullopt, std::nullopt);
  ASSERT_EQ(kept.items.size(), 25u);
  const std::uint64_t tenth = kept.items[9].at;
  const std::uint64_t newest = kept.items[0].at;

  Harness h;
  h.assets["/settings.html"] = page("kept.js");
  h.assets["/kept.js"] = R"JS(
(async () => {
  const first = await T.invoke('history_page', { limit: 10 });
  await report('first', first);
  await report('second', await T.invoke('history_page', { limit: 20, before: first.next }));
  await attempt('search', 'history_page', { query: '  GRÜẞE ' });
  await attempt('search upper', 'history_page', { query: ' BERLIN ' });
  await attempt('spaces', 'history_page', { query: '   ', limit: 1000 });
  await attempt('zero', 'history_page', { limit: 0 });
  await attempt('negative', 'history_page', { limit: -1 });
  await attempt('fraction', 'history_page', { limit: 2.5 });
  await attempt('delete', 'history_delete', { at: first.items[0].at });
  await attempt('delete unknown', 'history_delete', { at: 1 });
  await attempt('delete bare', 'history_delete', {});
  await attempt('clear', 'settings_clear_history', {});
  await attempt('after clear', 'history_page', {});
  await report('end', true);
})();
)JS";
  h.done = [](Harness& x) { return x.reports.contains("end"); };
  h.start = [](shell::App& app) {
    ASSERT_TRUE(app.create_window(window("settings", "settings.html")));
  };
  ASSERT_EQ(h.run(), 0);
  auto& r = h.reports;

  const Json first = r["first"];
  ASSERT_EQ(first["items"].size(), 10u);
  EXPECT_EQ(first["items"][0]["at"], newest);
  EXPECT_EQ(first["items"][0]["id"], newest);
  EXPECT_EQ(first["items"][0]["text"], "note 25");
  EXPECT_EQ(first["items"][0]["words"], 2);
  EXPECT_EQ(first["next"], tenth);
  const Json second = r["second"];
  ASSERT_EQ(second["items"].size(), 15u);
  EXPECT_TRUE(second["next"].is_null());
  EXPECT_EQ(second["items"][14]["text"], "note 1");
  EXPECT_EQ(second["items"][8]["text"], "Grüße aus  Berlin\nnumber 7");
  EXPECT_EQ(second["items"][8]["words"], 5);

  // The search is Unicode lower case, trimmed.
  ASSERT_EQ(r["search"]["ok"]["items"].size(), 1u);
  EXPECT_EQ(r["search"]["ok"]["items"][0]["text"], "Grüße aus  Berlin\nnumber 7");
  EXPECT_TRUE(r["search"]["ok"]["next"].is_null());
  ASSERT_EQ(r["search upper"]["ok"]["items"].size(), 1u);
  EXPECT_EQ(r["spaces"]["ok"]["items"].size(), 25u);
  EXPECT_EQ(r["zero"]["ok"]["items"].size(), 1u);
  EXPECT_EQ(r["zero"]["ok"]["next"], newest);
  for (const char* refused : {"negative", "fraction"})
    EXPECT_TRUE(error_of(r[refused]).starts_with("invalid args `limit` for command `history_page`: "))
        << r[refused];
  EXPECT_EQ(r["delete"], Json({{"ok", 24}}));
  EXPECT_EQ(r["delete unknown"], Json({{"ok", 24}}));
  EXPECT_EQ(error_of(r["delete bare"]), "command history_delete missing required key at");
  EXPECT_EQ(r["clear"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["after clear"], Json({{"ok", {{"items", Json::array()}, {"next", nullptr}}}}));
}

TEST(SettingsCommands, TheAccountThroughThePage) {
  fake::ScopedFakeBrov brov;
  lib::set_token_override(fake::make_access_token(4102444800, "ada@example.com"));
  Harness h = command_page(Json::array({
      call("account", "settings_account"),
      call("fresh", "settings_account", {{"fresh", true}}),
      call("fresh text", "settings_account", {{"fresh", "yes"}}),
      call("words", "settings_words"),
      call("edit", "settings_words_set", {{"settings", {{"polish", false}}}}),
      call("edit text", "settings_words_set", {{"settings", "polish"}}),
  }));
  ASSERT_EQ(h.run(), 0);
  auto& r = h.reports;
  EXPECT_EQ(r["account"]["ok"]["signedIn"], true);
  EXPECT_EQ(r["account"]["ok"]["plan"], "Free");
  EXPECT_EQ(r["account"]["ok"]["offline"], false);
  EXPECT_EQ(r["fresh"]["ok"], r["account"]["ok"]);
  EXPECT_EQ(brov.requests_to("GET", "/api/v1/dictation/me").size(), 3u);
  EXPECT_TRUE(error_of(r["fresh text"])
                  .starts_with("invalid args `fresh` for command `settings_account`: "));
  EXPECT_EQ(r["words"]["ok"]["removeFillers"], true);
  EXPECT_EQ(r["edit"], Json({{"ok", {{"polish", false}}}}));
  EXPECT_TRUE(error_of(r["edit text"])
                  .starts_with("invalid args `settings` for command `settings_words_set`: "));
}

// A settings file that is a link into the user's dotfiles stays a link through a save from the
// page: the file it leads to takes the new record.
TEST(SettingsCommands, ASettingsFileThatIsALinkStaysALink) {
  const fs::path target = home() / "dotfiles" / "tolvi-settings.json";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << R"({"volume":20})";
  fs::create_directories(config_dir());
  fs::create_symlink(target, config_dir() / "settings.json");
  lib::load_settings();
  Harness h = command_page(Json::array({
      call("state", "settings_state"),
      call("save", "settings_set", {{"prefs", {{"volume", 30}}}}),
  }));
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(h.reports["state"]["ok"]["prefs"]["volume"], 20);
  EXPECT_EQ(h.reports["save"], Json({{"ok", nullptr}}));
  EXPECT_TRUE(fs::is_symlink(config_dir() / "settings.json"));
  settings_window::Prefs saved = settings_window::default_prefs();
  saved.volume = 30;
  EXPECT_EQ(read_bytes(target), settings_window::serialize_prefs(saved));
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
}

// Signing out from the page: the stored session goes, the page is told to read its state again,
// and the account commands then answer as for someone signed out.
TEST(SettingsCommands, SigningOutThroughThePage) {
  ASSERT_TRUE(start_keyring());
  fake::ScopedFakeBrov brov;
  ASSERT_TRUE(auth::store_tokens(fake::make_access_token(4102444800, "ada@example.com"),
                                 std::string_view("refresh-1")));
  LogCapture log;
  Harness h = command_page(Json::array({
      call("before", "settings_account"),
      call("out", "settings_sign_out"),
      call("after", "settings_account"),
      call("words", "settings_words"),
      call("edit", "settings_words_set", {{"settings", {{"polish", false}}}}),
      call("out again", "settings_sign_out"),
  }));
  ASSERT_EQ(h.run(), 0);
  auto& r = h.reports;
  EXPECT_EQ(r["before"]["ok"]["signedIn"], true);
  EXPECT_EQ(r["before"]["ok"]["email"], "ada@example.com");
  EXPECT_EQ(r["before"]["ok"]["plan"], "Free");
  EXPECT_EQ(r["out"], Json({{"ok", nullptr}}));
  // Not the view kept from a minute ago: the sign-out dropped it.
  EXPECT_EQ(r["after"]["ok"]["signedIn"], false);
  EXPECT_TRUE(r["after"]["ok"]["email"].is_null());
  EXPECT_TRUE(r["after"]["ok"]["plan"].is_null());
  EXPECT_EQ(r["after"]["ok"]["offline"], false);
  EXPECT_EQ(error_of(r["words"]), "Sign in to see these settings.");
  EXPECT_EQ(error_of(r["edit"]), "Sign in to change these settings.");
  EXPECT_EQ(r["out again"], Json({{"ok", nullptr}}));
  EXPECT_EQ(brov.requests_to("GET", "/api/v1/dictation/me").size(), 1u);
  EXPECT_TRUE(brov.requests_to("PUT", "/api/v1/dictation/settings").empty());
  EXPECT_FALSE(tray::is_signed_in());
  // Each sign-out told the page, signed in or not.
  EXPECT_EQ(r["changed"], 2);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[auth] signed out"), 2);
}

// Signing out while the keyring has stopped answering (SIGSTOP): the deletes wait for it off the
// GTK thread, so the windows go on answering meanwhile; once the keyring is back the sign-out
// ends as usual and the page gets its answer.
TEST(SettingsCommands, SigningOutWhileTheKeyringHangsHoldsNoWindow) {
  ASSERT_TRUE(start_keyring());
  fake::ScopedFakeBrov brov;
  ASSERT_TRUE(auth::store_tokens(fake::make_access_token(4102444800, "ada@example.com"),
                                 std::string_view("refresh-1")));
  const pid_t daemon = keyring_daemon_pid();
  ASSERT_GT(daemon, 0);
  SecretCallWatch keyring_calls(
      {"type='method_call',interface='org.freedesktop.Secret.Service'",
       "type='method_call',interface='org.freedesktop.Secret.Item',member='Delete'"});
  LogCapture log;
  std::optional<Stopped> keyring;
  ASSERT_TRUE(keyring.emplace(daemon).ok());
  bool signed_out_while_stopped = true;

  Harness h;
  h.assets["/settings.html"] = page("hang.js");
  h.assets["/hang.js"] = R"JS(
let changed = 0;
window.brovSettingsChanged = () => { changed += 1; };
(async () => {
  const out = attempt('out', 'settings_sign_out', {});
  await T.invoke('keyring_asked');
  await attempt('dark', 'settings_page_dark', { dark: false });
  await T.invoke('resume');
  await out;
  await new Promise((r) => setTimeout(r, 300));
  await report('changed', changed);
  await report('end', true);
})();
)JS";
  h.extra = [&](shell::Call& call, shell::App&) {
    if (call.command == "keyring_asked") {
      // Answered from a thread once the sign-out's first keyring call is on the bus.
      std::thread([&keyring_calls, reply = std::move(call.reply)]() mutable {
        wait_until([&] { return keyring_calls.calls() >= 1; }, 30s);
        reply.ok(nullptr);
      }).detach();
      return true;
    }
    if (call.command == "resume") {
      // This command and the one before it were answered on the GTK thread while the keyring
      // was still stopped: the sign-out must not have ended yet.
      signed_out_while_stopped = contains(log.lines(), "[auth] signed out");
      keyring->resume();
      call.reply.ok(nullptr);
      return true;
    }
    return false;
  };
  h.done = [](Harness& x) { return x.reports.contains("end"); };
  h.start = [](shell::App& app) {
    ASSERT_TRUE(app.create_window(window("settings", "settings.html")));
  };
  ASSERT_EQ(h.run(), 0);
  auto& r = h.reports;
  EXPECT_EQ(r["dark"], Json({{"ok", nullptr}}));
  EXPECT_FALSE(signed_out_while_stopped) << "the sign-out ended before the keyring was back";
  EXPECT_EQ(r["out"], Json({{"ok", nullptr}}));
  EXPECT_EQ(auth::read_session_entry(auth::kRefreshTokenEntry, auth::MayPrompt::No),
            std::nullopt);
  EXPECT_EQ(auth::read_session_entry(auth::kAccessTokenEntry, auth::MayPrompt::No),
            std::nullopt);
  EXPECT_FALSE(tray::is_signed_in());
  EXPECT_EQ(r["changed"], 1);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[auth] signed out"), 1);
}

}  // namespace
}  // namespace tolvi::testing
