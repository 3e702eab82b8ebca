// The settings window and the window the user was in: on a desktop with a window manager
// (openbox) each way of opening it puts it on top of the stacking order with the keyboard focus,
// even after the user had gone back to the other window; a window that comes up by itself during
// a dictation leaves the keyboard to the application the words are for until they are delivered.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/fake_tray_host.h"
#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
#include "unit/child_process.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"
#include "desktop/screen.h"
#include "desktop/shown_on_failure.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

// The managed windows from bottom to top, as the window manager lists them.
std::vector<::Window> stacking(Display* d) {
  std::vector<::Window> out;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False),
                         0, 1024, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data) {
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    out.assign(ids, ids + n);
    XFree(data);
  }
  return out;
}

std::string title_of(Display* d, ::Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// Whether the keyboard focus is in `w` or in a window inside it (GTK focuses a child of its own).
bool focus_within(Display* d, ::Window w) {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  while (focus != 0 && focus != PointerRoot && focus != DefaultRootWindow(d)) {
    if (focus == w) return true;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, focus, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    focus = parent;
  }
  return false;
}

// The title of the managed window on top, and whether the keyboard focus is in it.
struct Front {
  std::string top;
  bool focused = false;
  bool operator==(const Front&) const = default;
  friend void PrintTo(const Front& f, std::ostream* out) {
    *out << '"' << f.top << '"' << (f.focused ? " with the focus" : " without the focus");
  }
};

Front front(const Screen& screen) {
  Display* d = screen.display();
  XSync(d, False);
  const std::vector<::Window> order = stacking(d);
  if (order.empty()) return {};
  return {title_of(d, order.back()), focus_within(d, order.back())};
}

// Reads `program`'s output until `done()` holds (true) or `limit` passed (false), looking again
// every 50 ms: what it waits for is on the X server, which says nothing on the program's output.
template <typename Done>
bool watch(RunningProgram& program, Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!wait_reading({&program}, done, 50ms))
    if (std::chrono::steady_clock::now() > deadline) return false;
  return true;
}

// The desktop of the test: openbox, and the key client covering the screen in front with the
// focus; the program is started by each case.
struct Desktop {
  DesktopProgram window_manager{DesktopProgram::Kind::WindowManager};
  Screen screen;
  std::optional<RunningProgram> client;

  bool start() {
    // The client comes first and the window manager takes it over as it starts: a window mapped
    // while openbox is still starting can stay unmapped.
    setenv("TOLVI_KEY_CLIENT_GEOMETRY", "1280 800 0 0", 1);
    client.emplace(std::vector<std::string>{TOLVI_KEY_CLIENT});
    unsetenv("TOLVI_KEY_CLIENT_GEOMETRY");
    return screen.ok() && client->wait_for_line("ready ", 10s) && window_manager.start() &&
           back_to_client();
  }
  // The user clicks the client where the settings window (880 x 640, centred) leaves it bare:
  // the window manager raises it and gives it the focus. A click while openbox is still starting
  // does nothing: the user clicks again.
  bool back_to_client() {
    Front seen;
    bool back = false;
    for (int click = 0; click < 20 && !back; ++click) {
      screen.click(20, 780);
      back = watch(
          *client,
          [&] {
            seen = front(screen);
            return seen == Front{"Typing target", true};
          },
          1s);
    }
    EXPECT_TRUE(back) << "in front instead: \"" << seen.top << "\", focused " << seen.focused;
    return back;
  }
};

// Reads the program until the settings window is on top with the focus; what was last seen
// otherwise.
Front wait_for_settings_in_front(RunningProgram& program, const Screen& screen) {
  Front seen;
  watch(
      program,
      [&] {
        seen = front(screen);
        return seen == Front{"Tolvi", true};
      },
      30s);
  return seen;
}

// Asks the window manager to close the managed window titled `title`, as its close button does.
void close_window(const Screen& screen, const std::string& title) {
  Display* d = screen.display();
  for (::Window w : stacking(d)) {
    if (title_of(d, w) != title) continue;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }
  XSync(d, False);
}

struct Way {
  const char* name;
  std::function<bool()> open;
};

TEST(SettingsFront, EveryWayOfOpeningTheSettingsPutsThemOnTopWithTheFocus) {
  Desktop desktop;
  ASSERT_TRUE(desktop.start());

  // A normal start shows the window by itself once its page has loaded.
  {
    RunningProgram program({program_path()});
    ShownOnFailure shown{program, &*desktop.client};
    ASSERT_TRUE(program.wait_for_line("[settings] shown ", 60s));
    EXPECT_EQ(wait_for_settings_in_front(program, desktop.screen), (Front{"Tolvi", true}))
        << "at a normal start";
  }

  ASSERT_TRUE(desktop.back_to_client());
  FakeTrayHost host;
  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program, &*desktop.client};
  const std::string item = host.wait_for_item(60s).value_or("");
  ASSERT_FALSE(item.empty()) << "no tray item registered";
  ASSERT_TRUE(program.wait_for_line("[app] ready: ", 60s));
  const auto launch = [](std::vector<std::string> args) {
    args.insert(args.begin(), program_path());
    return run_child(args).exit_status == std::optional<int>(0);
  };
  const Way ways[] = {
      {"a second launch", [&] { return launch({}); }},
      {"the settings link", [&] { return launch({"brov-dictation://settings"}); }},
      {"the tray's Settings", [&] { return host.click(item, "Settings"); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // Opened...
    const std::size_t shown_before = lines_with(program, "[settings] shown ");
    ASSERT_TRUE(way.open());
    ASSERT_TRUE(program.wait_until([&] { return lines_with(program, "[settings] shown ") > shown_before; }, 30s));
    EXPECT_EQ(wait_for_settings_in_front(program, desktop.screen), (Front{"Tolvi", true}))
        << "opened";
    // ...and brought forward again once the user went back to the other window.
    ASSERT_TRUE(desktop.back_to_client());
    const std::size_t brought = lines_with(program, "[settings] brought to the front");
    ASSERT_TRUE(way.open());
    ASSERT_TRUE(program.wait_until(
        [&] { return lines_with(program, "[settings] brought to the front") > brought; }, 30s));
    EXPECT_EQ(wait_for_settings_in_front(program, desktop.screen), (Front{"Tolvi", true}))
        << "brought forward";
    // The user closes it and goes back.
    close_window(desktop.screen, "Tolvi");
    ASSERT_TRUE(watch(program, [&] { return front(desktop.screen).top != "Tolvi"; }, 30s));
    ASSERT_TRUE(desktop.back_to_client());
  }
}

// Stops (SIGSTOP) or lets go on (SIGCONT) every web process `program` started; how many.
int signal_web_processes(pid_t program, int signo) {
  namespace fs = std::filesystem;
  const auto parent_of = [](pid_t pid) -> pid_t {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
  };
  int found = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (!command.starts_with("WebKitWebProces")) continue;
    const pid_t pid = std::stoi(name);
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up))
      if (up == program) {
        kill(pid, signo);
        ++found;
        break;
      }
  }
  return found;
}

// Whether the keyboard focus is in the top-level window titled `title` (no window manager runs).
bool focus_in(const std::string& title) {
  Screen screen;
  const ::Window w = window_titled(screen.display(), title);
  return w != 0 && focus_within(screen.display(), w);
}

// The settings window of a normal start comes up by itself while the user dictates into another
// application (its page held back by stopping the web process until then): the application keeps
// the keyboard and receives the words, and the window takes the focus after. Once with the hold
// open, once with the chord down before the hold starts, once between the two taps of a double
// tap that dictates hands-free (for the last two the program's waits and the key windows, the
// hold time and the double tap's among them, twenty times longer, so that the window comes up in
// between). A busy machine can load the page more slowly than even that hold starts: the window
// then comes up with the hold open, and that is the case played.
TEST(SettingsFront, AWindowThatComesUpByItselfDuringAHoldWaitsForTheWords) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::string words = "hello while the settings come up";
  fake::ListenScript script;
  script.final_text = words;
  world.say(script);
  enum class When { HoldOpen, ChordDown, BetweenTaps };
  struct Case {
    const char* name;
    When when;
  };
  for (const Case c : {Case{"with the hold open", When::HoldOpen},
                       Case{"with the chord down before the hold starts", When::ChordDown},
                       Case{"between the two taps of a double tap", When::BetweenTaps}}) {
    SCOPED_TRACE(c.name);
    RunningProgram client({TOLVI_KEY_CLIENT});
    ASSERT_TRUE(client.wait_for_line("ready ", 10s));
    ASSERT_TRUE(announce_in_front(client.lines().front()));
    if (c.when != When::HoldOpen) setenv("TOLVI_TEST_TIME_SCALE", "0.05", 1);
    RunningProgram program({program_path()});
    unsetenv("TOLVI_TEST_TIME_SCALE");
    ShownOnFailure shown{program, &client};
    struct GoOn {
      pid_t program;
      ~GoOn() { signal_web_processes(program, SIGCONT); }
    } go_on{program.pid()};
    // The pages wait while the web process is stopped: the window comes up during the hold.
    ASSERT_TRUE(wait_reading({&program, &client},
                             [&] { return signal_web_processes(program.pid(), SIGSTOP) > 0; }, 60s));
    ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));
    const auto line = [&](const char* text) {
      return program.find(text).value_or(program.lines().size());
    };
    const auto tap = [] { return dictate_chord(true) && dictate_chord(false); };
    std::string played = c.name;
    if (c.when == When::HoldOpen) {
      ASSERT_TRUE(dictate_chord(true));
      const bool open = program.wait_for_line("[dictation] microphone open", 20s);
      signal_web_processes(program.pid(), SIGCONT);
      ASSERT_TRUE(open);
      ASSERT_TRUE(wait_reading({&program, &client},
                               [&] { return program.has_line("[settings] shown "); }, 60s));
      ASSERT_GT(line("[settings] shown "), line("[dictation] microphone open"))
          << "the window came up before the hold was open";
    } else {
      ASSERT_TRUE(c.when == When::ChordDown ? dictate_chord(true) : tap());
      signal_web_processes(program.pid(), SIGCONT);
      ASSERT_TRUE(wait_reading({&program, &client},
                               [&] { return program.has_line("[settings] shown "); }, 60s));
      if (line("[settings] shown ") > line("[dictation] start"))
        played = "with the hold open: the hold started before the window came up";
    }
    SCOPED_TRACE("played " + played);
    std::cout << "[ played   ] " << played << std::endl;
    // Shown: as it is mapped it would be given the focus, if it asked.
    ASSERT_TRUE(wait_reading({&program, &client}, [] {
      Screen screen;
      return screen.viewable(window_titled(screen.display(), "Tolvi"));
    }, 30s));
    // A focus given at the map would have moved by now; a moment more for a late one.
    program.wait_for_line("\x01", 500ms);
    EXPECT_TRUE(focus_in("Typing target")) << "the window took the keyboard during the hold";
    if (c.when == When::BetweenTaps) {
      ASSERT_TRUE(tap());
    }
    ASSERT_TRUE(program.wait_for_line("[dictation] microphone open", 60s))
        << "no dictation (for a double tap: its second tap came too late)";
    std::this_thread::sleep_for(1s);
    // Let go; a hands-free dictation stops at the next tap.
    ASSERT_TRUE(c.when == When::BetweenTaps ? tap() : dictate_chord(false));
    EXPECT_TRUE(
        wait_reading({&program, &client}, [&] { return received_text(client) == words; }, 60s))
        << received_text(client);
    EXPECT_TRUE(wait_reading(
        {&program, &client},
        [&] {
          return program.has_line("[settings] brought to the front once the words were delivered");
        },
        60s));
    EXPECT_TRUE(wait_reading({&program, &client}, [&] { return focus_in("Tolvi"); }, 30s))
        << "the window did not take the focus once the words were delivered";
    EXPECT_EQ(received_text(client), words);
  }
}

}  // namespace
}  // namespace tolvi::testing
