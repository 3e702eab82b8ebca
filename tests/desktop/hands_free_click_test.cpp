// A click while the program listens hands-free, on a desktop that composites (so that the words
// layer covers the monitor): the click reaches the window under the pointer, which takes the
// focus, and the words are left on the clipboard for it when the dictation stops. On GNOME's
// compositor (mutter, with Xwayland), clicked through the compositor's own pointer, and on an X11
// desktop with openbox and a compositing manager (xcompmgr), clicked through XTEST.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "unit/child_process.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"
#include "desktop/screen.h"
#include "desktop/shown_on_failure.h"
#include "desktop/wayland_desktop.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

enum class Desk { Mutter, OpenboxAndXcompmgr };

// The window of a "ready <window> …" line.
unsigned long window_of(const std::string& ready_line) {
  unsigned long window = 0;
  std::sscanf(ready_line.c_str(), "ready %lu", &window);
  return window;
}

// A point of the window of `ready_line` on the screen that the frame of the window of
// `other_line` leaves bare; none when it covers the whole window.
std::optional<std::pair<int, int>> bare_point(const Screen& screen, const std::string& ready_line,
                                              const std::string& other_line) {
  Display* d = screen.display();
  const unsigned long window = window_of(ready_line);
  XWindowAttributes inner{}, other{};
  if (!XGetWindowAttributes(d, window, &inner) ||
      !XGetWindowAttributes(d, frame_of(d, window_of(other_line)), &other))
    return std::nullopt;
  const auto [x, y] = screen.origin(window);
  for (const double fx : {0.5, 0.2, 0.8})
    for (const double fy : {0.5, 0.2, 0.8}) {
      const int px = x + static_cast<int>(inner.width * fx);
      const int py = y + static_cast<int>(inner.height * fy);
      const bool covered = px >= other.x && px < other.x + other.width && py >= other.y &&
                           py < other.y + other.height;
      if (!covered) return std::make_pair(px, py);
    }
  return std::nullopt;
}

// Ctrl+Alt+Space, the start-and-stop chord, pressed and let go of through XTEST.
void start_and_stop() {
  Keyboard keyboard;
  keyboard.press(XK_Control_L);
  keyboard.press(XK_Alt_L);
  keyboard.tap(XK_space);
  keyboard.release(XK_Alt_L);
  keyboard.release(XK_Control_L);
}

class HandsFreeClick : public ::testing::TestWithParam<Desk> {};

TEST_P(HandsFreeClick, ReachesTheWindowUnderThePointer) {
  std::optional<Compositor> mutter;
  std::optional<CompositorSeat> seat;
  std::optional<DesktopProgram> window_manager, compositor;
  if (GetParam() == Desk::Mutter) {
    mutter.emplace();
    ASSERT_TRUE(mutter->start());
    seat.emplace();
    ASSERT_TRUE(seat->open()) << seat->error();
  } else {
    window_manager.emplace(DesktopProgram::Kind::WindowManager);
    ASSERT_TRUE(window_manager->start());
    compositor.emplace(DesktopProgram::Kind::Compositor);
    ASSERT_TRUE(compositor->start());
  }
  Screen screen;
  ASSERT_TRUE(screen.ok());
  const auto click = [&](std::pair<int, int> at) {
    if (seat) return seat->click(at.first, at.second);
    screen.click(at.first, at.second);
    return true;
  };

  setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::string words = "words for the window clicked";
  say_in_turn(world, {words});
  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program};
  ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));
  ASSERT_TRUE(program.wait_for_line("[dictation] the pill's page is ready", 60s));

  // The window the user clicks into, and the one in front when the dictation starts.
  RunningProgram clicked({TOLVI_TEXT_FIELD});
  ASSERT_TRUE(clicked.wait_for_line("ready ", 20s));
  RunningProgram first({TOLVI_TEXT_FIELD});
  ASSERT_TRUE(first.wait_for_line("ready ", 20s));
  const std::string clicked_ready = clicked.lines().front();
  ASSERT_TRUE(bring_to_front(first.lines().front()));
  const auto point = bare_point(screen, clicked_ready, first.lines().front());
  ASSERT_TRUE(point) << "the window in front covers the other";

  start_and_stop();
  ASSERT_TRUE(program.wait_for_line("[dictation] toggle: start (hands-free)", 20s));
  ASSERT_TRUE(program.wait_for_line("[dictation] microphone open", 20s));
  if (GetParam() == Desk::Mutter) {
    // The compositor would give the words layer every click over it: there is none.
    EXPECT_TRUE(program.has_line("[fx] a Wayland session: the words' layer is off"));
  } else {
    // The words layer lies over the whole monitor.
    ASSERT_TRUE(polling(
        {&program, &first},
        [&] { return screen.viewable(window_titled(screen.display(), "Tolvi words")); }, 20s))
        << "the words layer did not come up";
  }
  std::this_thread::sleep_for(1500ms);  // the user speaks
  if (!seat && program.wait_for_line("[dictation] pill painted", 20s))
    save_screen("hands-free-click");
  ASSERT_TRUE(click(*point));
  EXPECT_TRUE(polling(
      {&program, &clicked}, [&] { return has_x_focus(clicked_ready); }, 10s))
      << "the click did not reach the window under the pointer";

  // Stopped there: the words are not typed into a window clicked meanwhile, but left on the
  // clipboard for it, and the window the dictation began in gets nothing.
  start_and_stop();
  EXPECT_TRUE(program.wait_for_line("[dictation] not typed (focus_moved)", 30s));
  EXPECT_TRUE(polling(
      {&program, &clicked}, [&] { return selection_text("clipboard") == words; }, 20s))
      << selection_text("clipboard");
  EXPECT_EQ(field_text(first), "");
  EXPECT_EQ(field_text(clicked), "");
}

INSTANTIATE_TEST_SUITE_P(Desktops, HandsFreeClick,
                         ::testing::Values(Desk::Mutter, Desk::OpenboxAndXcompmgr),
                         [](const auto& info) {
                           return info.param == Desk::Mutter ? "mutter" : "openbox_xcompmgr";
                         });

}  // namespace
}  // namespace tolvi::testing
