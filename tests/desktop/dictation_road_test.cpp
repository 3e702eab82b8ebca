// Dictation the way a user makes it: the program started normally on a desktop with an unlocked
// keyring, a microphone that plays a voiced clip, the service (the fake, over TLS) answering
// scripted words, the dictate chord held through XTEST, and a small X client with the focus that
// must receive exactly those words. Once with a session from an earlier sign-in, by each of the
// three ways words travel; once signing in first, from the pill, through the browser.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "account/history/history.h"
#include "account/secure_store.h"
#include "account/stats.h"
#include "settings/paths.h"
#include "util/fs.h"
#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
#include "net/service.h"
#include "unit/child_process.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"
#include "desktop/screen.h"
#include "desktop/road_programs.h"
#include "desktop/terminal.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Road { Live, Upload, ServiceDown };

// The entries of the kept history, once the program has written it (reading earlier would make
// the history key here).
std::size_t kept_entries() {
  const auto file = dictation_history::history_path();
  if (!file || !std::filesystem::exists(*file)) return 0;
  return dictation_history::count_entries();
}

// Today's counts in stats.json (zero while it cannot be read).
stats::Day counted_today() {
  const auto file = lib::config_file_path("stats.json");
  auto store = stats::parse_store(file ? util::read_file(*file).value_or("") : "");
  if (!store) return {};
  return store->days[stats::day_key(stats::local_today())];
}

// The last value of the program's trace note `name` ("[trace] <name>:<value>"); none before one.
std::optional<std::string> last_note(const RunningProgram& program, const std::string& name) {
  const std::string mark = "[trace] " + name + ":";
  for (auto it = program.lines().rbegin(); it != program.lines().rend(); ++it)
    if (const auto at = it->find(mark); at != std::string::npos) return it->substr(at + mark.size());
  return std::nullopt;
}

// The buttons the pill's page says it shows last (page px: x, y, width, height).
std::vector<std::array<double, 4>> pill_buttons(const RunningProgram& program) {
  std::vector<std::array<double, 4>> rects;
  std::istringstream in(last_note(program, "pill_hit").value_or(""));
  for (std::string one; std::getline(in, one, ';');) {
    std::array<double, 4> r{};
    if (std::sscanf(one.c_str(), "%lf %lf %lf %lf", &r[0], &r[1], &r[2], &r[3]) == 4) rects.push_back(r);
  }
  return rects;
}

// Clicks the widest button the pill shows, the way a user does: the pointer goes to the button's
// middle, and the press comes once the pill has taken the pointer there (it takes it only over a
// button). Where the buttons are comes from the page itself (the program's trace of the boxes
// it reports), so the test follows the capsule however slowly it comes to rest. The program
// runs with TOLVI_TEST_TRACE_CALLS set; `program` and `client` are read meanwhile.
bool click_pill_button(RunningProgram& program, RunningProgram& client,
                       std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::optional<std::array<double, 4>> aimed;
  bool clicked = false;
  // Also looks now and then: the pill's window maps without a line of the program's.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!clicked && std::chrono::steady_clock::now() < deadline) {
    wait_reading({&program, &client}, [&] {
      const auto buttons = pill_buttons(program);
      const Window pill = window_titled(d, "Tolvi dictation");
      XWindowAttributes a{};
      if (buttons.empty() || pill == 0 || !XGetWindowAttributes(d, pill, &a) ||
          a.map_state != IsViewable)
        return false;
      const auto widest = *std::max_element(
          buttons.begin(), buttons.end(), [](const auto& l, const auto& r) { return l[2] < r[2]; });
      const bool taken = last_note(program, "pill_input").value_or("0") != "0";
      if (aimed == widest && taken) {
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
        clicked = true;
        return true;
      }
      int wx = 0, wy = 0;
      Window child = 0;
      XTranslateCoordinates(d, pill, DefaultRootWindow(d), 0, 0, &wx, &wy, &child);
      const double scale = a.width / 420.0;
      XTestFakeMotionEvent(d, -1, wx + static_cast<int>((widest[0] + widest[2] / 2) * scale),
                           wy + static_cast<int>((widest[1] + widest[3] / 2) * scale), CurrentTime);
      XSync(d, False);
      aimed = widest;
      return false;
    }, std::chrono::milliseconds(100));
  }
  XCloseDisplay(d);
  return clicked;
}

// What a browser does with the sign-in page: loads it and follows its link back to the program.
std::string follow_sign_in_page(const std::string& address) {
  net::Request request;
  request.method = "GET";
  request.url = address;
  request.timeout = std::chrono::seconds(10);
  auto page = lib::shared_http_client().send(request);
  if (!page || page->status != 200) return "";
  std::smatch link;
  if (!std::regex_search(page->body, link, std::regex(R"re(href="([^"]*)")re"))) return "";
  return std::regex_replace(link[1].str(), std::regex("&amp;"), "&");
}

struct Case {
  const char* name;
  Road road;
  std::string words;
};

TEST(DictationRoad, HeldChordTypesTheServicesWordsIntoTheFocusedClient) {
  const Case cases[] = {
      {"live socket", Road::Live, "hello from the live socket"},
      {"socket refused, upload", Road::Upload, "hello from the upload"},
      {"service down, kept and sent when back", Road::ServiceDown, "hello from the kept clip"},
  };
  // One service for every case: the keyring entries are named by its address.
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  fake::FakeBrov& brov = world.brov;
  std::uint32_t dictations = 0;
  std::uint64_t words_said = 0;
  std::size_t kept_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::ListenScript script;
    script.final_text = c.words;
    if (c.road != Road::Live) {
      // The socket is refused at once: the clip goes up instead.
      script.brk = fake::ListenScript::Break::Error;
      script.break_after_bytes = 0;
    }
    world.listen->script(script);
    brov.answer("POST", std::string(fake::kUploadPath),
                fake::Answer::json(200, R"({"text":")" + c.words + R"(","model":"fake"})"));

    RoadPrograms road;
    ASSERT_TRUE(road.start("signed in"));
    RunningProgram& program = *road.program;
    RunningProgram& client = *road.client;

    const std::string health = "/api/v1/health";
    if (c.road == Road::ServiceDown) {
      // Nothing answers from here until the clip is kept.
      brov.answer("POST", std::string(fake::kUploadPath), fake::Answer::dropped());
      brov.answer("GET", health, fake::Answer::dropped());
    }

    ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
    if (c.road == Road::ServiceDown) {
      EXPECT_TRUE(wait_reading({&program, &client}, [] { return !kept_clips().empty(); }, 30s));
      EXPECT_EQ(received_text(client), "");
      // The service is back: the health loop finds it and sends the kept clip.
      brov.answer("POST", std::string(fake::kUploadPath),
                  fake::Answer::json(200, R"({"text":")" + c.words + R"(","model":"fake"})"));
      brov.answer("GET", health, fake::Answer::json(200, R"({"status":"ok"})"));
    }
    EXPECT_TRUE(wait_reading({&program, &client}, [&] { return received_text(client) == c.words; }, 30s))
        << received_text(client);
    // Nothing composites this screen: the words' layer would black it out, so it never exists.
    EXPECT_TRUE(program.has_line("[fx] nothing composites the screen"));
    EXPECT_EQ(window_titled(Screen().display(), "Tolvi words"), 0u);
    // No clip waits to be sent, the dictation was kept in the history, and a hold that typed its
    // own words was counted (a clip sent later is not: the statistics count typed holds).
    ++kept_count;
    if (c.road != Road::ServiceDown) {
      ++dictations;
      words_said += dictation_history::count_words(c.words);
    }
    EXPECT_TRUE(program.wait_until([] { return kept_clips().empty(); }, 10s))
        << kept_clips().size() << " clips left";
    EXPECT_TRUE(program.wait_until([&] { return counted_today().sessions == dictations; }, 10s));
    EXPECT_TRUE(program.wait_until([&] { return kept_entries() == kept_count; }, 10s))
        << kept_entries() << " entries kept";
    program.stop();
    client.stop();
    brov.reset_answers();
    const stats::Day today = counted_today();
    EXPECT_EQ(today.sessions, dictations);
    EXPECT_EQ(today.words, words_said);
    const dictation_history::HistoryPage kept =
        dictation_history::page_entries(10, std::nullopt, std::nullopt);
    ASSERT_EQ(kept.items.size(), kept_count);  // and still there once the program has ended
    EXPECT_EQ(kept.items.front().text, c.words);
  }
}

// A user who never signed in holds the chord: the pill says to sign in, and its button opens the
// sign-in page in the browser. The test plays the browser (the stand-in opener writes the address
// down, the fake's page gives the program's callback link) and the desktop's link handler (the
// link goes to the running program by a second launch). The next hold types the words, and paste
// last's keys paste them again.
TEST(DictationRoad, ASignedOutUserSignsInFromThePillAndThenDictates) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  fake::FakeBrov& brov = world.brov;
  const std::filesystem::path opened = install_browser_stand_in();
  setenv("TOLVI_TEST_WEB_ORIGIN", brov.base_url().c_str(), 1);
  setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);  // the pill's buttons, to click one
  const std::string words = "hello after signing in";
  fake::ListenScript script;
  script.final_text = words;
  world.say(script);

  RoadPrograms road;
  ASSERT_TRUE(road.start("signed out"));
  RunningProgram& program = *road.program;
  RunningProgram& client = *road.client;

  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  // A click that came while the notice was still settling can miss its button: the user clicks
  // again.
  bool asked = false;
  for (int click = 0; click < 3 && !asked; ++click) {
    ASSERT_TRUE(click_pill_button(program, client, 30s)) << "no button came up on the pill";
    asked = wait_reading({&program, &client}, [&] { return !lines_of(opened).empty(); }, 10s);
  }
  ASSERT_TRUE(asked) << "the browser was not asked to open anything";
  const std::string address = lines_of(opened).front();
  EXPECT_TRUE(address.starts_with(brov.base_url() + "/login?")) << address;
  EXPECT_EQ(received_text(client), "") << "nothing is typed while signed out";

  const std::string callback = follow_sign_in_page(address);
  ASSERT_TRUE(callback.starts_with("brov-dictation://auth/callback?code=")) << callback;
  const ChildResult second = run_child({program_path(), callback});
  EXPECT_EQ(second.exit_status, std::optional<int>(0)) << second.err;
  ASSERT_TRUE(wait_reading({&program, &client}, [&] { return program.has_line("[auth] signed in"); },
                                20s));
  EXPECT_EQ(brov.requests_to("POST", "/api/v1/oauth/token").size(), 1u);
  EXPECT_TRUE(auth::current_access_token(auth::MayPrompt::No).has_value()) << "the session is kept";
  // Signing in opens the settings window, which takes the focus: the user goes back to the
  // window they dictate into.
  unsigned long client_window = 0;
  ASSERT_EQ(std::sscanf(client.lines().front().c_str(), "ready %lu", &client_window), 1);
  ASSERT_TRUE(wait_reading(
      {&program, &client},
      [&] { return program.has_line("[settings] shown ") && input_focus() != client_window; }, 20s));
  ASSERT_TRUE(return_to(client.lines().front()));

  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  EXPECT_TRUE(wait_reading({&program, &client}, [&] { return received_text(client) == words; },
                                30s))
      << received_text(client);

  // Paste last, by its keys: the same words once more, from the kept history.
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  keyboard.press(XK_Alt_L);
  keyboard.press(XK_Shift_L);
  keyboard.tap(XK_v);
  keyboard.release(XK_Shift_L);
  keyboard.release(XK_Alt_L);
  EXPECT_TRUE(wait_reading({&program, &client}, [&] { return received_text(client) == words + words; }, 20s))
      << received_text(client);
}

// The box of the pixels of a part of the screen that differ from `before` (x, y, width, height);
// none when nothing differs.
std::optional<std::array<int, 4>> changed_box(const Screen::Pixels& before, const Screen::Pixels& now) {
  int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
  for (int y = 0; y < now.height; ++y)
    for (int x = 0; x < now.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y * now.width + x);
      if (colour_distance(before.rgb[i], now.rgb[i]) <= 6) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  if (x1 < 0) return std::nullopt;
  return std::array<int, 4>{now.x + x0, now.y + y0, x1 - x0 + 1, y1 - y0 + 1};
}

// On a desktop with a window manager (openbox) and a compositing manager (xcompmgr), a signed-out
// user holds the chord over an application that fills the screen: the pill's notice is its
// capsule and nothing else of its window (no frame, no slab), and a click beside the capsule
// reaches the application.
TEST(DictationRoad, OnARealDesktopThePillIsItsCapsuleAndClicksBesideItReachTheApplication) {
  DesktopProgram window_manager(DesktopProgram::Kind::WindowManager);
  ASSERT_TRUE(window_manager.start());
  DesktopProgram compositor(DesktopProgram::Kind::Compositor);
  ASSERT_TRUE(compositor.start());
  RoadWorld world;
  ASSERT_TRUE(world.start());
  setenv("TOLVI_KEY_CLIENT_GEOMETRY", "1280 800 0 0", 1);
  RunningProgram client({TOLVI_KEY_CLIENT});
  unsetenv("TOLVI_KEY_CLIENT_GEOMETRY");
  ASSERT_TRUE(client.wait_for_line("ready ", 10s));
  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program, &client};
  ASSERT_TRUE(program.wait_for_line("[app] ready: signed out", 60s));
  ASSERT_TRUE(program.wait_for_line("[dictation] the pill's page is ready", 60s));

  Screen screen;
  ASSERT_TRUE(screen.ok());
  // Where the pill shows on this 1280 x 800 screen: 420 x 196 at the bottom centre.
  const int px = 430, py = 594, pw = 420, ph = 196;
  const Screen::Pixels before = screen.grab(px, py, pw, ph);
  // The pointer rests where the capsule will be, as a user reading the notice would have it:
  // the notice then stays until it has been looked at, however slow the machine.
  screen.move_pointer(px + pw / 2, py + ph - 36);
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 2s));
  // The notice comes up and comes to rest: what changed on the screen stays the same a while.
  std::optional<std::array<int, 4>> box, last;
  int same = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (same < 10 && std::chrono::steady_clock::now() < until) {
    wait_reading({&program, &client}, [] { return false; }, 50ms);
    box = changed_box(before, screen.grab(px, py, pw, ph));
    // The notice's row is wider than the folded dot the hold ends in.
    same = box && box == last && (*box)[2] > 100 && program.has_line("[dictation] failed: signed_out")
               ? same + 1
               : 0;
    last = box;
  }
  ASSERT_GE(same, 10) << "the notice never came to rest";
  save_screen("road-signed-out-notice");
  const ::Window pill = window_titled(screen.display(), "Tolvi dictation");
  ASSERT_TRUE(screen.viewable(pill));
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  XQueryTree(screen.display(), pill, &root, &parent, &children, &n);
  if (children) XFree(children);
  EXPECT_EQ(parent, root) << "the window manager framed the pill";
  // Only a capsule changed: 44 px high with its outline and shadow, its middle 36 px above the
  // window's bottom edge, centred.
  const auto [bx, by, bw, bh] = *box;
  EXPECT_LE(bh, 44 + 3 + 2) << bx << "," << by << " " << bw << "x" << bh;
  EXPECT_NEAR(by + bh / 2.0, py + ph - 36 + 1.5, 3);
  EXPECT_NEAR(bx + bw / 2.0, px + pw / 2 + 1.5, 3);

  const int cx = bx - 30, cy = by + bh / 2;
  screen.click(cx, cy);
  const std::string clicked = "click " + std::to_string(cx) + " " + std::to_string(cy);
  EXPECT_TRUE(wait_reading({&program, &client}, [&] { return client.has_line(clicked); }, 10s))
      << "the click beside the capsule did not reach the application";
}

// On a composited desktop a live hold shows the words at the pointer as the service sends them:
// the words' layer draws them right of the pointer, growing with each partial result, and goes
// once they are typed.
TEST(DictationRoad, OnACompositedDesktopALiveHoldShowsTheWordsAtThePointer) {
  DesktopProgram compositor(DesktopProgram::Kind::Compositor);
  ASSERT_TRUE(compositor.start());
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::string words = "hello from the words layer";
  fake::ListenScript script;
  script.final_text = words;
  world.say(script);
  // The key client covers the screen: what the layer draws shows on its plain window.
  RoadPrograms road;
  road.client_geometry = "1280 800 0 0";
  ASSERT_TRUE(road.start("signed in"));
  RunningProgram& program = *road.program;
  RunningProgram& client = *road.client;
  ASSERT_TRUE(program.wait_for_line("[dictation] the pill's page is ready", 60s));

  Screen screen;
  ASSERT_TRUE(screen.ok());
  // The words point: where the pointer rests when the hold begins.
  const int wx = 320, wy = 260;
  screen.move_pointer(wx, wy);
  const auto area = [&] { return screen.grab(wx - 40, wy - 30, 560, 60); };
  const Screen::Pixels before = area();
  ASSERT_TRUE(dictate_chord(true));
  // The hold streams its sound over the live socket; the service says the words so far.
  std::optional<std::size_t> socket;
  ASSERT_TRUE(wait_reading({&program, &client}, [&] {
    const auto conns = world.listen->connections();
    for (std::size_t i = 0; i < conns.size(); ++i)
      if (conns[i].audio_bytes() > 0) socket = i;
    return socket.has_value();
  }, 20s));
  // The service says the words so far; the screen then shows what the layer drew: the changed box
  // of the area (screen px), once it is what `drawn` asks (the stickers have landed, and the
  // compositing manager has shown the page's last frame).
  std::optional<std::array<int, 4>> box;
  const auto shows = [&](const std::string& partial, std::function<bool(const std::array<int, 4>&)> drawn) {
    world.listen->send_text(*socket, nlohmann::json{{"final", false}, {"text", partial}, {"type", "brov.words"}}.dump());
    return wait_reading({&program, &client}, [&] {
      box = changed_box(before, area());
      return box && drawn(*box);
    }, 20s);
  };
  // The plate starts just right of the pointer, the pointer at its middle.
  const bool first = shows("hello from", [&](const std::array<int, 4>& b) {
    return std::abs(b[0] - (wx + 1)) <= 2 && std::abs(b[1] + b[3] / 2.0 - wy) <= 3;
  });
  save_screen("road-live-ghost-first");
  EXPECT_TRUE(first) << "nothing was drawn at the pointer";
  const std::array<int, 4> first_box = box.value_or(std::array<int, 4>{});
  // It grows rightwards with the words, from where it began (within the same two pixels: the
  // first box may have been read while its edge was still fading in).
  const bool later = shows("hello from the words", [&](const std::array<int, 4>& b) {
    return std::abs(b[0] - first_box[0]) <= 2 && std::abs(b[1] - first_box[1]) <= 2 &&
           b[2] > first_box[2] + 20;
  });
  save_screen("road-live-ghost");
  EXPECT_TRUE(later) << "the plate did not grow with the words";
  ASSERT_TRUE(dictate_chord(false));
  EXPECT_TRUE(wait_reading({&program, &client}, [&] { return received_text(client) == words; }, 30s))
      << received_text(client);
  // Typed: the ghost fades and the layer goes.
  EXPECT_TRUE(wait_reading({&program, &client}, [&] {
    return !screen.viewable(window_titled(screen.display(), "Tolvi words"));
  }, 10s));
  EXPECT_TRUE(program.has_line("[dictation] ghost at (320, 260) (pointer)"));
}

// At logout the session ends the program with SIGTERM: the words on their way are typed and kept
// first, within a few seconds, and a second signal ends the program at once.
TEST(DictationRoad, ASignalQuitsOnceTheWordsOnTheirWayAreTypedAndKept) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::string words = "hello before the logout";
  fake::ListenScript script;
  script.final_text = words;
  script.words_after_end = 500ms;
  world.say(script);
  {
    // The words go by paste, and the client fetches them a while after the paste keys, as a
    // busy application does: the program must still be there to hand them over.
    setenv("TOLVI_PASTE_DELAY_MS", "600", 1);
    RoadPrograms road;
    const bool started = road.start("signed in");
    unsetenv("TOLVI_PASTE_DELAY_MS");
    ASSERT_TRUE(started);
    RunningProgram& program = *road.program;
    ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
    ASSERT_TRUE(program.wait_for_line("[dictation] stop after ", 10s));
    program.signal(SIGTERM);
    const std::optional<int> status = program.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(program.has_line("[dictation] quit waited "));
    RunningProgram& client = *road.client;
    EXPECT_TRUE(client.wait_until([&] { return received_text(client) == words; }, 10s))
        << received_text(client);
  }
  EXPECT_EQ(kept_entries(), 1u);

  // An upload that never answers keeps the words on their way; the second signal does not wait.
  script.brk = fake::ListenScript::Break::Error;
  script.break_after_bytes = 0;
  world.listen->script(script);
  world.brov.answer("POST", std::string(fake::kUploadPath), fake::Answer::delayed(60s));
  RoadPrograms road;
  ASSERT_TRUE(road.start("signed in"));
  RunningProgram& program = *road.program;
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  ASSERT_TRUE(world.brov.wait_for_request("POST", fake::kUploadPath, 20s));
  program.signal(SIGTERM);
  ASSERT_TRUE(program.wait_for_line("[app] SIGTERM: quitting once the last words are typed", 10s));
  program.signal(SIGTERM);
  const std::optional<int> status = program.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  EXPECT_FALSE(program.has_line("[dictation] quit waited "));
  EXPECT_FALSE(program.has_line("[app] the quit took longer"));
}

// Words from the service are typed into a terminal (xterm, running a program that records every
// byte it reads): the control characters among them never reach it, and the count in the log is
// what it received.
TEST(DictationRoad, ATerminalReceivesNoControlByteFromTheServicesWords) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  fake::ListenScript script;
  // Escape, Backspace, Ctrl+C, Ctrl+D, Ctrl+Z and Delete among the words.
  script.final_text = "ls\x1b[D\x08x\x03\x04\x1a\x7fy";
  world.say(script);

  const fs::path home = std::getenv("HOME");
  const std::string shell =
      "printf 'ready %s %s\\n' \"$WINDOWID\" \"$PPID\" > \"$HOME/term-ready.new\" && "
      "mv \"$HOME/term-ready.new\" \"$HOME/term-ready\"; stty raw -echo; "
      "exec dd of=\"$HOME/term-bytes\" bs=1 2>/dev/null";
  RunningProgram term({"/usr/bin/xterm", "-geometry", "80x10+0+0", "-e", "sh", "-c", shell});
  std::string ready;
  ASSERT_TRUE(term.wait_until(
      [&] {
        ready = util::read_file(home / "term-ready").value_or("");
        return !ready.empty();
      },
      20s));
  ASSERT_TRUE(return_to(ready));

  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program, &term};
  ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  ASSERT_TRUE(program.wait_for_line("[dictation] typed ", 30s));
  const auto received = [&] { return util::read_file(home / "term-bytes").value_or(""); };
  EXPECT_TRUE(program.wait_until([&] { return received() == "ls[Dxy"; }, 10s)) << received();
  EXPECT_TRUE(program.has_line("[dictation] typed 6 characters"));
}

// An application that stops reading for a while (busy, swapping; here stopped with SIGSTOP for
// 10 s) gets exactly the words once it reads again, by keys (characters off the keymap) and by
// paste, one dictation and two in a row: never the user's earlier clipboard, never another
// dictation's characters, and the user's clipboard back in the end.
TEST(DictationRoad, AStalledApplicationGetsExactlyTheWords) {
  struct Case {
    const char* name;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"keys", {"αβγδε ζηθικ λμνξο"}},
      {"keys, two in a row", {"πρστυ φχψωά έήίόύ", "абвгд ежзий клмно"}},
      {"paste", {"words long enough to go by paste, with ünïcödé"}},
      {"paste, two in a row",
       {"the first dictation, long enough to paste", "the second one, just as long as the first"}},
  };
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::string copied = "copied by the user";
  ASSERT_EQ(
      std::system(
          ("printf '" + copied + "' | xclip -selection clipboard -i >/dev/null 2>&1").c_str()),
      0);
  say_in_turn(world, [&] {
    std::vector<std::string> all;
    for (const Case& c : cases) all.insert(all.end(), c.said.begin(), c.said.end());
    return all;
  }());
  RoadPrograms road;
  ASSERT_TRUE(road.start("signed in"));
  RunningProgram& program = *road.program;
  RunningProgram& client = *road.client;
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.signal(SIGSTOP);
    const std::size_t typed = lines_with(program, "[dictation] typed ");
    for (std::size_t i = 0; i < c.said.size(); ++i) {
      // The user speaks again once the words before are on their way.
      ASSERT_TRUE(program.wait_until(
          [&] { return lines_with(program, "[dictation] typed ") >= typed + i; }, 30s));
      ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
      expected += c.said[i];
    }
    // The first words are on their way: the application reads nothing for 10 s.
    ASSERT_TRUE(
        program.wait_until([&] { return lines_with(program, "[dictation] typed ") > typed; }, 30s));
    wait_reading(
        {&program, &client}, [] { return false; }, 10s);
    client.signal(SIGCONT);
    EXPECT_TRUE(wait_reading(
        {&program, &client}, [&] { return received_text(client) == expected; }, 30s))
        << received_text(client);
    ASSERT_TRUE(program.wait_until(
        [&] { return lines_with(program, "[dictation] typed ") == typed + c.said.size(); }, 30s));
  }
  EXPECT_TRUE(polling(
      {&program, &client}, [&] { return selection_text("clipboard") == copied; }, 30s))
      << selection_text("clipboard");
  EXPECT_EQ(received_text(client), expected);
}

// The top-level window that holds `window` (the one a window manager names as in front).
unsigned long top_level_of(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return window;
  for (;;) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, window, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == 0 || parent == root) break;
    window = parent;
  }
  XCloseDisplay(d);
  return window;
}

// Whether a window manager manages the window that holds `window` (it marked it with WM_STATE).
bool managed(unsigned long window) {
  Screen screen;
  Display* d = screen.display();
  if (d == nullptr) return false;
  const Atom state = XInternAtom(d, "WM_STATE", False);
  for (int up = 0; up < 64; ++up) {
    int count = 0;
    Atom* names = XListProperties(d, window, &count);
    const bool marked = names && std::find(names, names + count, state) != names + count;
    if (names) XFree(names);
    if (marked) return true;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, window, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (parent == 0 || parent == root) return false;
    window = parent;
  }
  return false;
}

// How a terminal comes to be in front.
enum class InFront {
  Named,          // it has the focus, and a window manager names it as in front
  NamedTopLevel,  // the same, named by its top-level window (which carries its class)
  FocusOnly,      // it has the focus; no window manager runs to name it
  UnderTwm,       // twm (which names no window in front) gives it the focus under the pointer
};

// Words into a terminal, which takes Ctrl+V as a control byte: short words as keys, longer words
// and words with a line break pasted with Shift+Insert (from PRIMARY, where the words are too),
// and the user's clipboard and selection back afterwards. In xterm (known by its process: the
// window it names is its inner one, without a class), in xterm under a class of its own named in
// front by its top-level window (still known by its process), in a VTE terminal (known by its
// class), and in xterm where no window manager names the window in front: none runs, or twm.
TEST(DictationRoad, ATerminalReceivesTheWordsAndNoControlByte) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::vector<std::string> said = {
      "short words",
      "words long enough to go by paste, into the terminal",
      "the first line\nand the second",
  };
  struct Case {
    const char* terminal;
    InFront in_front;
  };
  const Case cases[] = {
      {"xterm", InFront::Named},
      {"xterm -name scratch -class Scratch", InFront::NamedTopLevel},
      {"sakura", InFront::Named},
      {"xterm", InFront::FocusOnly},
      {"xterm", InFront::UnderTwm},
  };
  std::optional<RunningProgram> twm;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal);
    SCOPED_TRACE(static_cast<int>(c.in_front));
    Terminal term;
    ASSERT_TRUE(term.start(c.terminal));
    unsigned long inner = 0, pid = 0;
    ASSERT_EQ(std::sscanf(term.ready.c_str(), "ready %lu %lu", &inner, &pid), 2);
    switch (c.in_front) {
      case InFront::Named:
        ASSERT_TRUE(return_to(term.ready));
        break;
      case InFront::NamedTopLevel:
        ASSERT_TRUE(return_to(term.ready));
        ASSERT_TRUE(announce_in_front("ready " + std::to_string(top_level_of(inner)) + " " +
                                      std::to_string(pid)));
        break;
      case InFront::FocusOnly:
        ASSERT_TRUE(return_to(term.ready, false));
        break;
      case InFront::UnderTwm: {
        twm.emplace(std::vector<std::string>{"/usr/bin/twm"});
        ASSERT_TRUE(polling({&*twm, &*term.program}, [&] { return managed(inner); }, 20s));
        ASSERT_TRUE(return_to(term.ready, false));
        // twm gives the focus to the window the pointer enters.
        Screen screen;
        const auto [x, y] = screen.origin(inner);
        screen.move_pointer(x + 20, y + 20);
        ASSERT_TRUE(polling(
            {&*twm, &*term.program}, [&] { return top_level_of(input_focus()) == top_level_of(inner); },
            20s));
        break;
      }
    }
    // What the user had copied and selected before.
    const std::string copied = "copied by the user", selected = "selected by the user";
    ASSERT_EQ(std::system(("printf '" + copied +
                           "' | xclip -selection clipboard -i >/dev/null 2>&1 && "
                           "printf '" +
                           selected + "' | xclip -selection primary -i >/dev/null 2>&1")
                              .c_str()),
              0);
    say_in_turn(world, said);
    RunningProgram program({program_path(), "--autostart"});
    ShownOnFailure shown{program, &*term.program};
    ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));
    std::string expected;
    for (const std::string& words : said) {
      SCOPED_TRACE(words);
      const std::size_t typed = lines_with(program, "[dictation] typed ");
      ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
      ASSERT_TRUE(program.wait_until(
          [&] { return lines_with(program, "[dictation] typed ") > typed; }, 30s));
      expected += words;
      EXPECT_TRUE(polling(
          {&program}, [&] { return Terminal::received() == expected; }, 20s))
          << Terminal::received();
    }
    EXPECT_TRUE(program.has_line("[dictation] pasted with Shift+Insert"));
    const auto holds = [&](const char* selection, const std::string& text) {
      return polling(
          {&program}, [&] { return selection_text(selection) == text; }, 20s);
    };
    EXPECT_TRUE(holds("clipboard", copied));
    EXPECT_TRUE(holds("primary", selected));
    program.stop();
    term.program.reset();
  }
}

// Words left for the user to paste while a terminal is in front (the user clicked into it during
// the hold: the focus moved) go on PRIMARY too, which the terminal pastes with Shift+Insert.
TEST(DictationRoad, WordsLeftForTheUserWithATerminalInFrontPasteThereWithShiftInsert) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::string words = "words said while the focus moved";
  say_in_turn(world, {words});
  Terminal term;
  ASSERT_TRUE(term.start("xterm"));
  RoadPrograms road;
  ASSERT_TRUE(road.start("signed in"));
  RunningProgram& program = *road.program;
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms, [&](bool down) {
    if (!down && !return_to(term.ready)) return false;
    return dictate_chord(down);
  }));
  ASSERT_TRUE(program.wait_for_line("[dictation] failed: focus_moved", 30s));
  EXPECT_EQ(selection_text("clipboard"), words);
  EXPECT_EQ(selection_text("primary"), words);
  Keyboard keys;
  keys.press(XK_Shift_L);
  keys.tap(XK_Insert);
  keys.release(XK_Shift_L);
  EXPECT_TRUE(polling({&program}, [&] { return Terminal::received() == words; }, 20s))
      << Terminal::received();
}

}  // namespace
}  // namespace tolvi::testing
