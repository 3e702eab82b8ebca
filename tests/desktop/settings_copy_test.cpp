// The settings page's copy: the text is put on the desktop clipboard, where another program can
// paste it; a call without the text or with a text of the wrong kind is refused with its sentence.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "harness.h"

namespace tolvi::testing {
namespace {

// What another program pastes, and whether it could.
struct Pasted {
  int status = -1;
  std::string text;
};
Pasted paste_elsewhere() {
  Pasted out;
  FILE* xclip = popen("xclip -selection clipboard -o", "r");
  if (!xclip) return out;
  char buf[256];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, xclip)) > 0;) out.text.append(buf, n);
  out.status = pclose(xclip);
  return out;
}

TEST(SettingsCopy, PutsTheTextOnTheClipboardAndRefusesBadArguments) {
  Harness h;
  h.assets["/a.html"] = page("a.js");
  h.assets["/a.js"] = R"JS(
(async () => {
  await attempt('bare', 'settings_copy', {});
  await attempt('number', 'settings_copy', { text: 5 });
  await attempt('copy', 'settings_copy', { text: 'Grüße from Tolvi' });
  await report('end', true);
})();
)JS";
  // xclip asks this process for the clipboard, so it runs while the GTK loop serves it.
  std::atomic<bool> read{false};
  Pasted pasted;
  std::thread reader;
  h.done = [&](Harness& x) {
    if (x.reports.contains("end") && !reader.joinable())
      reader = std::thread([&] {
        pasted = paste_elsewhere();
        read = true;
      });
    return read.load();
  };
  h.start = [](shell::App& app) { ASSERT_TRUE(app.create_window(window("settings", "a.html"))); };
  EXPECT_EQ(h.run(), 0);
  if (reader.joinable()) reader.join();

  EXPECT_EQ(h.reports["bare"], Json({{"err", "command settings_copy missing required key text"}}));
  const std::string wrong = h.reports["number"].value("err", "");
  EXPECT_TRUE(wrong.starts_with("invalid args `text` for command `settings_copy`: ")) << wrong;
  EXPECT_EQ(h.reports["copy"], Json({{"ok", nullptr}}));
  EXPECT_EQ(pasted.status, 0);
  EXPECT_EQ(pasted.text, "Grüße from Tolvi");
}

}  // namespace
}  // namespace tolvi::testing
