// The paste keys the clipboard tells apart, on real keyboard layouts of the X server: the user's
// Ctrl+V and Shift+Insert as applications read them, and the program's own chord by the keycode
// it sends, whatever symbol the layout in use gives that keycode.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "shell/clipboard_impl.h"
#include "shell/main_thread.h"

// Last: Xlib's macros clash with the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tolvi::testing {
namespace {

namespace detail = shell::clipboard_detail;

struct PasteKeys : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    shell::mark_main_thread();
    ASSERT_TRUE(switch_to("-layout us"));
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    for (KeySym key : {XK_Control_L, XK_Shift_L, XK_Insert, XK_v, XK_c, XK_period}) {
      us[key] = XKeysymToKeycode(x, key);
      ASSERT_NE(us[key], 0) << XKeysymToString(key);
    }
  }
  void TearDown() override { (void)switch_to("-layout us"); }

  // setxkbmap with `args`, and GDK's keymap told of it.
  static bool switch_to(const std::string& args) {
    if (std::system(("setxkbmap " + args).c_str()) != 0) return false;
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
  }

  // What the clipboard makes of `modifier` held and the key `keycode` pressed: the program's own
  // chord (its serial), the user's paste key (0), or no paste key; `as_in_use` says whether the
  // key gave its letter in the group in use.
  static std::optional<std::uint64_t> chord(int modifier, int keycode, bool* as_in_use = nullptr) {
    bool in_use = true;
    (void)detail::paste_key(modifier, true, in_use);
    const auto seen = detail::paste_key(keycode, true, in_use);
    if (as_in_use) *as_in_use = in_use;
    (void)detail::paste_key(keycode, false, in_use);
    (void)detail::paste_key(modifier, false, in_use);
    return seen;
  }

  // Keycodes by what their key gives on a US layout.
  std::map<KeySym, int> us;
};

// Each layout with the key a user presses for Ctrl+V there, as its key on a US keyboard, and a
// key beside it that is no paste key. Russian and Greek listed first give their own letters in
// the group in use, and v in the Latin group; Dvorak puts v on the US period key.
TEST_F(PasteKeys, AreKnownAsApplicationsReadThemOnEachLayout) {
  struct Row {
    std::string setxkbmap;
    KeySym v;
    KeySym other;
    bool v_in_use;  // the V key gives v in the group in use
  };
  const Row rows[] = {
      {"-layout us", XK_v, XK_c, true},
      {"-layout ru,us", XK_v, XK_c, false},
      {"-layout gr,us", XK_v, XK_c, false},
      {"-layout de", XK_v, XK_c, true},
      {"-layout us -variant dvorak", XK_period, XK_v, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setxkbmap);
    ASSERT_TRUE(switch_to(row.setxkbmap));
    bool in_use = !row.v_in_use;
    EXPECT_EQ(chord(us[XK_Control_L], us[row.v], &in_use), std::optional<std::uint64_t>(0));
    EXPECT_EQ(in_use, row.v_in_use);
    EXPECT_EQ(chord(us[XK_Control_L], us[row.other]), std::nullopt);
    EXPECT_EQ(chord(us[XK_Shift_L], us[XK_Insert]), std::optional<std::uint64_t>(0));
    EXPECT_EQ(chord(us[XK_Shift_L], us[row.v]), std::nullopt);
    // The program's own chord is the keycode it announced, whatever the layout gives it.
    detail::expect_own_paste_key(7, us[XK_v]);
    EXPECT_EQ(chord(us[XK_Control_L], us[XK_v]), std::optional<std::uint64_t>(7));
  }
}

}  // namespace
}  // namespace tolvi::testing
