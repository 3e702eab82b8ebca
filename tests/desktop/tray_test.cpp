// The tray icon as a desktop shows it: the program started as a user starts it, a StatusNotifier
// host on the session bus (or an XEmbed tray on the display) reading its icon, tooltip and menu,
// and the calls a user's clicks make, each followed to what it does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "account/saved_dictations.h"
#include "account/secure_store.h"
#include "desktop/fake_tray_host.h"
#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
#include "keyring/keyring_helpers.h"
#include "rt/clock.h"
#include "support/lines.h"
#include "unit/child_process.h"
#include "windows/tray/tray.h"
// Xlib's macros (None among them) last.
#include <X11/keysym.h>

#include "desktop/keyboard.h"
#include "desktop/road.h"
#include "desktop/screen.h"
#include "desktop/shown_on_failure.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

const std::string kUser = "Signed in as user@example.com|off";
const std::string kSettings = "Settings|on";
const std::string kQuit = "Quit Tolvi|on";
// The menu of a signed-in user with nothing saved and nothing going on.
const std::vector<std::string> kSignedInMenu = {
    kUser, "-", "Dictate|on", "Paste last dictation|on", "-", kSettings, kQuit};

// The organisation configuration the fake gives, with dictation's state as given.
std::string org_config(bool on, const std::string& reason) {
  return R"({"dictation":{"on":)" + std::string(on ? "true" : "false") + R"(,"reason":")" + reason +
         R"("},"dictationHistory":null,"hotkeys":{},"hotkeysLocked":false,"language":null,)"
         R"("workspaceId":null})";
}

// The program's image as the bus carries it: ARGB, network byte order.
std::vector<std::uint8_t> argb_of(bool online) {
  const auto image = tray::tray_icon_image(online);
  std::vector<std::uint8_t> out;
  if (!image) return out;
  for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
    out.push_back(image->rgba[i + 3]);
    out.push_back(image->rgba[i]);
    out.push_back(image->rgba[i + 1]);
    out.push_back(image->rgba[i + 2]);
  }
  return out;
}

// The program started as a user starts it, with a StatusNotifier host on the bus; `item` is the
// bus name its item registered with (empty when none did).
struct ProgramInTray {
  FakeTrayHost host;
  RunningProgram program{{program_path(), "--autostart"}};
  ShownOnFailure shown{program};
  std::string item = host.wait_for_item(60s).value_or("");
};

// Reads the program's output until `done()` holds (true) or `limit` passed; `done` may ask the
// host, which waits on the program.
template <typename Done>
bool keep_reading(RunningProgram& program, Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!program.wait_until([] { return false; }, 100ms)) std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct StateCase {
  const char* name;
  bool signed_in;
  std::string config;
  std::vector<std::string> menu;
};

TEST(Tray, TheItemRegistersAndItsMenuFollowsTheAccount) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  const StateCase cases[] = {
      {"signed out: five entries",
       false,
       org_config(true, ""),
       {"Not signed in|off", "Sign in|on", "-", kSettings, kQuit}},
      {"signed in", true, org_config(true, ""), kSignedInMenu},
      {"turned off by the user",
       true,
       org_config(false, "self_off"),
       {"Dictation is off|off", "-", "Dictate|off", "Paste last dictation|on", "-", kSettings,
        kQuit}},
      {"turned off by the organisation",
       true,
       org_config(false, "admin"),
       {"Your organization turned dictation off|off", "-", "Dictate|off", "Paste last dictation|on",
        "-", kSettings, kQuit}},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in) {
      ASSERT_TRUE(world.signed_in_earlier());
    } else {
      auth::forget_session();
    }
    world.brov.answer("GET", "/api/v1/me/devices/assist-config", fake::Answer::json(200, c.config));
    ProgramInTray tray;
    ASSERT_FALSE(tray.item.empty()) << "no item registered";
    EXPECT_TRUE(tray.program.wait_for_line("[tray] ready", 30s));
    EXPECT_EQ(tray.host.text_property(tray.item, "Id"), "brov-dictation");
    EXPECT_EQ(tray.host.text_property(tray.item, "Title"), "Tolvi");
    EXPECT_EQ(tray.host.text_property(tray.item, "Status"), "Active");
    EXPECT_EQ(tray.host.text_property(tray.item, "Category"), "ApplicationStatus");
    EXPECT_EQ(tray.host.tooltip(tray.item), "Tolvi");
    const auto pixmap = tray.host.pixmap(tray.item);
    ASSERT_TRUE(pixmap);
    EXPECT_EQ(pixmap->width, 32);
    EXPECT_EQ(pixmap->height, 32);
    EXPECT_EQ(pixmap->argb, argb_of(true));
    EXPECT_TRUE(keep_reading(
        tray.program, [&] { return tray.host.menu_lines(tray.item) == c.menu; }, 30s))
        << ::testing::PrintToString(tray.host.menu_lines(tray.item));
    tray.program.stop();
  }
}

// Started before any tray host, the program makes its item all the same and says the tray is
// ready; a StatusNotifier host that starts later gets the item.
TEST(Tray, WithoutATrayHostTheItemIsReadyForAHostThatComesLater) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program};
  ASSERT_TRUE(program.wait_for_line("[app] ready:", 60s));
  EXPECT_TRUE(program.has_line("[tray] ready"));
  EXPECT_FALSE(program.has_line("[app] the tray could not be created"));

  FakeTrayHost host;
  const auto item = host.wait_for_item(30s);
  ASSERT_TRUE(item) << "the item did not register with the host that came later";
  EXPECT_EQ(host.text_property(*item, "Id"), "brov-dictation");
  EXPECT_EQ(host.tooltip(*item), "Tolvi");
}

TEST(Tray, GoingOfflineDimsTheIconAndTheSavedDictationsAreSentFromTheMenu) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  // Two dictations kept ten minutes ago: too old for the automatic send.
  const auto dir = offline::pending_dir(auth::MayPrompt::Yes);
  ASSERT_TRUE(dir);
  const std::string clip = "RIFF" + std::string(60, 'x');
  const std::vector<std::uint8_t> wav(clip.begin(), clip.end());
  const auto at = static_cast<std::uint64_t>(rt::wall_ms() - 600'000);
  ASSERT_TRUE(offline::save_clip(*dir, wav, 1500, std::nullopt, at));
  ASSERT_TRUE(offline::save_clip(*dir, wav, 1500, std::nullopt, at + 1));
  fake::FakeBrov& brov = world.brov;
  const std::string health = "/api/v1/health";
  brov.answer("GET", health, fake::Answer::dropped());
  // Each dictation's words, in the order they are sent (oldest first).
  int sent = 0;
  brov.handle("POST", std::string(fake::kUploadPath), [&sent](const fake::RecordedRequest&) {
    const char* said = ++sent == 1 ? "the words kept first." : "the words kept next.";
    return fake::Answer::json(200, std::string(R"({"text":")") + said + R"(","model":"fake"})");
  });

  ProgramInTray tray;
  ASSERT_FALSE(tray.item.empty()) << "no item registered";

  // The first health check finds nothing: the refresh that follows reaches the host.
  // The host may read the new tooltip before the signals that announce it have reached it.
  ASSERT_TRUE(keep_reading(
      tray.program,
      [&] {
        return tray.host.tooltip(tray.item) == "Tolvi · offline" &&
               tray.host.signals("NewToolTip") >= 1 && tray.host.signals("NewIcon") >= 1 &&
               tray.host.signals("LayoutUpdated") >= 1;
      },
      30s))
      << tray.host.signals("NewToolTip") << " " << tray.host.signals("NewIcon") << " "
      << tray.host.signals("LayoutUpdated");
  const auto dimmed = tray.host.pixmap(tray.item);
  ASSERT_TRUE(dimmed);
  EXPECT_EQ(dimmed->argb, argb_of(false));
  EXPECT_EQ(dimmed->argb[0 + 4 * (16 * 32 + 3)], 114) << "a solid pixel: 255 became 114";
  EXPECT_EQ(tray.host.menu_lines(tray.item),
            (std::vector<std::string>{kUser, "Offline · will retry|off", "-", "Dictate|on",
                                      "Paste last dictation|on", "Send saved dictations (2)|off",
                                      "-", kSettings, kQuit}));

  // Back online: the item is bright again and the saved dictations can be sent.
  brov.answer("GET", health, fake::Answer::json(200, R"({"status":"ok"})"));
  ASSERT_TRUE(keep_reading(
      tray.program,
      [&] { return contains(tray.host.menu_lines(tray.item), "Send saved dictations (2)|on"); },
      30s))
      << ::testing::PrintToString(tray.host.menu_lines(tray.item));
  EXPECT_EQ(tray.host.tooltip(tray.item), "Tolvi");
  EXPECT_EQ(tray.host.pixmap(tray.item)->argb, argb_of(true));
  EXPECT_TRUE(brov.requests_to("POST", std::string(fake::kUploadPath)).empty())
      << "the automatic send leaves old dictations alone";

  // Coming back starts automatic sends, which leave these alone; a click while one of them runs
  // is refused by the send itself, and one on a menu being laid out again finds no item, so the
  // user clicks again until one starts.
  bool started = false;
  for (int click = 0; click < 10 && !started; ++click) {
    tray.host.click(tray.item, "Send saved dictations (2)");
    started = keep_reading(
        tray.program,
        [&] { return !brov.requests_to("POST", std::string(fake::kUploadPath)).empty(); }, 3s);
  }
  ASSERT_TRUE(started) << "the menu item started no send";
  EXPECT_TRUE(keep_reading(
      tray.program, [&] { return tray.host.menu_lines(tray.item) == kSignedInMenu; }, 30s))
      << ::testing::PrintToString(tray.host.menu_lines(tray.item));
  EXPECT_EQ(brov.requests_to("POST", std::string(fake::kUploadPath)).size(), 2u)
      << "one send, each dictation once";
  // Too old to be typed, each is copied: one paste gives both, in the order they were said.
  EXPECT_EQ(selection_text("clipboard"), "the words kept first. the words kept next.");
}

// The refresh reads the account from the keyring; a keyring that stops answering holds that read
// and nothing else: the icon keeps answering its host, the refresh lands at once from what the
// keyring said last, and again once the keyring is back.
TEST(Tray, AHungKeyringHoldsTheRefreshNotTheIcon) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const pid_t daemon = keyring_daemon_pid();
  ASSERT_GT(daemon, 0);
  const std::string health = "/api/v1/health";
  world.brov.answer("GET", health, fake::Answer::dropped());
  ProgramInTray tray;
  ASSERT_FALSE(tray.item.empty()) << "no item registered";
  ASSERT_TRUE(keep_reading(
      tray.program,
      [&] {
        return contains(tray.host.menu_lines(tray.item), "Offline · will retry|off") &&
               tray.host.tooltip(tray.item) == "Tolvi · offline";
      },
      30s))
      << ::testing::PrintToString(tray.host.menu_lines(tray.item));

  // Back online while the keyring is stopped: the refresh's read waits on it, the icon and the
  // menu do not.
  LookupWatch lookups;
  std::optional<Stopped> keyring;
  ASSERT_TRUE(keyring.emplace(daemon).ok());
  world.brov.answer("GET", health, fake::Answer::json(200, R"({"status":"ok"})"));
  ASSERT_TRUE(tray.program.wait_for_line("[net] back online", 60s));
  ASSERT_TRUE(wait_until([&] { return lookups.calls() >= 1; }, 30s));
  EXPECT_EQ(tray.host.text_property(tray.item, "Title"), "Tolvi");
  EXPECT_TRUE(keep_reading(
      tray.program,
      [&] {
        return tray.host.tooltip(tray.item) == "Tolvi" &&
               tray.host.menu_lines(tray.item) == kSignedInMenu;
      },
      20s))
      << "the refresh waited on the keyring: "
      << ::testing::PrintToString(tray.host.menu_lines(tray.item));
  keyring->resume();

  EXPECT_TRUE(keep_reading(
      tray.program,
      [&] {
        return tray.host.tooltip(tray.item) == "Tolvi" &&
               tray.host.menu_lines(tray.item) == kSignedInMenu;
      },
      30s))
      << ::testing::PrintToString(tray.host.menu_lines(tray.item));
}

TEST(Tray, TheMenuDictatesPastesAndQuitsOnceTheLastWordsAreTyped) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::string words = "hello from the tray";
  fake::ListenScript script;
  script.final_text = words;
  world.say(script);

  RunningProgram client({TOLVI_KEY_CLIENT});
  ASSERT_TRUE(client.wait_for_line("ready ", 10s));
  ASSERT_TRUE(announce_in_front(client.lines().front()));
  ProgramInTray tray;
  ASSERT_FALSE(tray.item.empty()) << "no item registered";
  ASSERT_TRUE(tray.program.wait_for_line("[app] ready: signed in", 60s));
  const auto both = [&](auto done, std::chrono::milliseconds limit) {
    return wait_reading({&tray.program, &client}, done, limit);
  };
  // A click lands once the menu shows the entry: the account is read beside the start-up, so the
  // first menu may still be the signed-out one.
  const auto choose = [&](std::initializer_list<const char*> labels) {
    return both(
        [&] {
          for (const char* label : labels)
            if (tray.host.click(tray.item, label)) return true;
          return false;
        },
        30s);
  };
  // The dictate item says what choosing it does: "Stop dictating" while a hands-free dictation
  // listens, "Dictate" otherwise.
  const auto item_says = [&](const std::string& label) {
    return both(
        [&] {
          const auto lines = tray.host.menu_lines(tray.item);
          return std::find(lines.begin(), lines.end(), label + "|on") != lines.end();
        },
        30s);
  };
  // Audio the service has heard so far.
  const auto heard = [&] {
    std::size_t bytes = 0;
    for (const auto& connection : world.listen->connections()) bytes += connection.audio_bytes();
    return bytes;
  };

  // Hands-free from the menu: started, and stopped by the same item.
  std::size_t before = heard();
  ASSERT_TRUE(choose({"Dictate"}));
  ASSERT_TRUE(both([&] { return heard() > before + 32000; }, 30s))
      << "no sound reached the service";
  ASSERT_TRUE(item_says("Stop dictating")) << "while hands-free listening runs";
  ASSERT_TRUE(choose({"Stop dictating"}));
  EXPECT_TRUE(both([&] { return received_text(client) == words; }, 30s)) << received_text(client);
  EXPECT_TRUE(item_says("Dictate")) << "after the hands-free dictation";

  // Paste last: the same words again.
  ASSERT_TRUE(choose({"Paste last dictation"}));
  EXPECT_TRUE(both([&] { return received_text(client) == words + words; }, 30s))
      << received_text(client);

  // A hold of the keys leaves the menu as it is, at its start and at its end: each refresh reads
  // the keyring and lays the menu out again.
  const std::optional<std::uint32_t> revision = tray.host.menu_revision(tray.item);
  ASSERT_TRUE(revision);
  ASSERT_TRUE(dictate_chord(true));
  const bool open = tray.program.wait_for_line("[dictation] microphone open", 20s);
  std::this_thread::sleep_for(1500ms);  // the user speaks
  ASSERT_TRUE(dictate_chord(false));
  ASSERT_TRUE(open);
  EXPECT_TRUE(both([&] { return received_text(client) == words + words + words; }, 30s))
      << received_text(client);

  // Quit while a hands-free dictation listens: its words are typed, then the program ends well.
  // Its start is the one new layout since the hold of the keys.
  before = heard();
  ASSERT_TRUE(choose({"Dictate"}));
  ASSERT_TRUE(both([&] { return heard() > before + 32000; }, 30s));
  ASSERT_TRUE(item_says("Stop dictating"));
  EXPECT_EQ(tray.host.menu_revision(tray.item), *revision + 1)
      << "the menu was laid out again for the hold of the keys";
  ASSERT_TRUE(choose({"Quit Tolvi"}));
  EXPECT_EQ(tray.program.wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(tray.program.has_line("[dictation] quit asked mid-hold"));
  EXPECT_TRUE(both([&] { return received_text(client) == words + words + words + words; }, 10s))
      << received_text(client);
}

TEST(Tray, SignedOutTheMenuSignsInAndOpensTheSettings) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  const std::filesystem::path opened = install_browser_stand_in();
  setenv("TOLVI_TEST_WEB_ORIGIN", world.brov.base_url().c_str(), 1);
  ProgramInTray tray;
  ASSERT_FALSE(tray.item.empty()) << "no item registered";
  ASSERT_TRUE(tray.program.wait_for_line("[app] ready: signed out", 60s));

  // The status line and a middle click do nothing of the program's own.
  ASSERT_TRUE(tray.host.click(tray.item, "Not signed in"));
  ASSERT_TRUE(tray.host.call_item(tray.item, "SecondaryActivate"));
  keep_reading(
      tray.program, [] { return false; }, 1s);
  EXPECT_FALSE(tolvi_window_shown());

  ASSERT_TRUE(tray.host.click(tray.item, "Sign in"));
  ASSERT_TRUE(keep_reading(
      tray.program, [&] { return !lines_of(opened).empty(); }, 20s))
      << "the browser was not asked to open anything";
  EXPECT_TRUE(lines_of(opened).front().starts_with(world.brov.base_url() + "/login?"))
      << lines_of(opened).front();

  ASSERT_TRUE(tray.host.click(tray.item, "Settings"));
  EXPECT_TRUE(keep_reading(
      tray.program, [] { return tolvi_window_shown(); }, 30s));
}

// The XEmbed tray's client windows that are shown: those that carry _XEMBED_INFO anywhere under
// `window`.
void embedded_icons(Display* d, Window window, Atom xembed_info, std::vector<Window>& found) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, window, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XWindowAttributes a{};
    if (XGetWindowProperty(d, children[i], xembed_info, 0, 2, False, AnyPropertyType, &type,
                           &format, &items, &after, &data) == Success &&
        type != 0 && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
      found.push_back(children[i]);
    if (data) XFree(data);
    embedded_icons(d, children[i], xembed_info, found);
  }
  if (children) XFree(children);
}

// The icons embedded in the XEmbed tray that owns the screen's tray selection; none while no tray
// owns it.
std::optional<std::vector<Window>> xembed_tray_icons(const Screen& screen) {
  Display* d = screen.display();
  if (XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) == 0) return std::nullopt;
  // The selection belongs to the tray's manager window; the icons sit in its panel's tree.
  std::vector<Window> found;
  embedded_icons(d, DefaultRootWindow(d), XInternAtom(d, "_XEMBED_INFO", False), found);
  return found;
}

int icons_in_xembed_tray() {
  const Screen screen;
  const auto icons = xembed_tray_icons(screen);
  return icons ? static_cast<int>(icons->size()) : -1;
}

// The one icon in the XEmbed tray, as the screen shows it: where it is, and how many of its pixels
// are pure white (the pill drawn at full strength; dimmed, it lets the panel through).
struct ShownIcon {
  int x = 0, y = 0, width = 0, height = 0;
  int white = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};
std::optional<ShownIcon> shown_icon(const Screen& screen) {
  const auto icons = xembed_tray_icons(screen);
  if (!icons || icons->size() != 1) return std::nullopt;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(screen.display(), icons->front(), &a)) return std::nullopt;
  ShownIcon icon;
  std::tie(icon.x, icon.y) = screen.origin(icons->front());
  icon.width = a.width;
  icon.height = a.height;
  for (std::uint32_t rgb : screen.grab(icon.x, icon.y, icon.width, icon.height).rgb)
    if (rgb == 0xffffff) ++icon.white;
  return icon;
}

// Top-level windows shown (a popup menu is one).
int shown_top_levels(const Screen& screen) {
  Display* d = screen.display();
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  int shown = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count; ++i)
    if (screen.viewable(children[i])) ++shown;
  if (children) XFree(children);
  return shown;
}

// trayer, a panel with an XEmbed system tray, once it has taken the tray selection.
std::unique_ptr<RunningProgram> start_xembed_tray() {
  auto panel = std::make_unique<RunningProgram>(
      std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right",
                               "--widthtype", "request", "--height", "32"});
  if (!panel->wait_until([] { return icons_in_xembed_tray() >= 0; }, 20s)) return nullptr;
  return panel;
}

TEST(Tray, AnXEmbedTrayShowsTheIconWhenNoStatusNotifierHostRuns) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const auto panel = start_xembed_tray();
  ASSERT_TRUE(panel) << "trayer did not take the tray selection";

  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program};
  ASSERT_TRUE(program.wait_for_line("[app] ready:", 60s));
  EXPECT_TRUE(program.has_line("[tray] ready"));
  EXPECT_FALSE(program.has_line("[app] the tray could not be created"));
  const Screen screen;
  std::optional<ShownIcon> icon;
  ASSERT_TRUE(keep_reading(
      program, [&] { return (icon = shown_icon(screen)) && icon->white > 50; }, 30s))
      << "the white pill is not in the tray";
  save_screen("tray-xembed-icon");

  // A right click shows the menu (the desktop's part); Escape closes it.
  const int before = shown_top_levels(screen);
  screen.click(icon->centre_x(), icon->centre_y(), 3);
  ASSERT_TRUE(keep_reading(
      program, [&] { return shown_top_levels(screen) > before; }, 20s))
      << "no menu showed";
  save_screen("tray-xembed-menu");
  EXPECT_FALSE(tolvi_window_shown());
  Keyboard().tap(XK_Escape);
  ASSERT_TRUE(keep_reading(
      program, [&] { return shown_top_levels(screen) == before; }, 20s));

  // A StatusNotifier host that comes later takes the item; the XEmbed icon goes, so that a
  // desktop with both never shows it twice.
  FakeTrayHost host;
  const auto item = host.wait_for_item(30s);
  ASSERT_TRUE(item);
  EXPECT_EQ(host.tooltip(*item), "Tolvi");
  EXPECT_TRUE(keep_reading(
      program, [] { return icons_in_xembed_tray() == 0; }, 30s));

  // A left click on it there (the host's Activate) opens the settings window.
  ASSERT_TRUE(host.call_item(*item, "Activate", 10, 10));
  EXPECT_TRUE(keep_reading(
      program, [] { return tolvi_window_shown(); }, 30s));
}

// A panel that starts after the program (a login where the program came first) still gets it,
// dimmed while the service cannot be reached; a left click on it opens the settings window, and its
// menu quits.
TEST(Tray, AnXEmbedTrayThatStartsLaterStillGetsTheIcon) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  const std::string health = "/api/v1/health";
  world.brov.answer("GET", health, fake::Answer::dropped());
  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program};
  ASSERT_TRUE(program.wait_for_line("[app] ready:", 60s));
  EXPECT_TRUE(program.has_line("[tray] ready"));
  const auto panel = start_xembed_tray();
  ASSERT_TRUE(panel) << "trayer did not take the tray selection";
  const Screen screen;
  std::optional<ShownIcon> icon;
  ASSERT_TRUE(keep_reading(
      program, [&] { return (icon = shown_icon(screen)).has_value(); }, 30s))
      << "the icon is not in the tray";
  // Offline: nothing of the pill is drawn at full strength.
  ASSERT_TRUE(keep_reading(
      program, [&] { return (icon = shown_icon(screen)) && icon->white == 0; }, 30s))
      << "the icon is not dimmed";
  save_screen("tray-xembed-offline");

  world.brov.answer("GET", health, fake::Answer::json(200, R"({"status":"ok"})"));
  ASSERT_TRUE(keep_reading(
      program, [&] { return (icon = shown_icon(screen)) && icon->white > 50; }, 30s))
      << "the icon stays dimmed once the service is back";

  EXPECT_FALSE(tolvi_window_shown());
  screen.click(icon->centre_x(), icon->centre_y());
  EXPECT_TRUE(keep_reading(
      program, [] { return tolvi_window_shown(); }, 30s));

  // The menu's last item chosen with the keyboard: the program quits.
  const int before = shown_top_levels(screen);
  screen.click(icon->centre_x(), icon->centre_y(), 3);
  ASSERT_TRUE(keep_reading(
      program, [&] { return shown_top_levels(screen) > before; }, 20s))
      << "no menu showed";
  Keyboard keys;
  keys.tap(XK_Up);
  keys.tap(XK_Return);
  EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace tolvi::testing
