// The settings page's copy: the text is put on the desktop clipboard as plain text (nothing asks
// clipboard managers to skip it), where another program can paste it; a call without the text or
// with a text of the wrong kind is refused with its sentence.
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
Pasted paste_elsewhere(const std::string& target = "") {
  Pasted out;
  const std::string command =
      "xclip -selection clipboard -o" + (target.empty() ? "" : " -t " + target);
  FILE* xclip = popen(command.c_str(), "r");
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
  Pasted pasted, targets;
  std::thread reader;
  h.done = [&](Harness& x) {
    if (x.reports.contains("end") && !reader.joinable())
      reader = std::thread([&] {
        pasted = paste_elsewhere();
        targets = paste_elsewhere("TARGETS");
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
  EXPECT_EQ(targets.status, 0);
  EXPECT_NE(targets.text.find("UTF8_STRING"), std::string::npos) << targets.text;
  EXPECT_EQ(targets.text.find("x-kde-passwordManagerHint"), std::string::npos) << targets.text;
}

}  // namespace
}  // namespace tolvi::testing
