#pragma once
// A web browser of the system (Debian's Chromium or Firefox ESR) showing the busy page
// (tests/desktop/busy_page) from a file, with a fresh profile in the test's HOME and its
// background networking off (the machine has no outside network; Chromium runs without its
// sandbox, as root must). The page's title tells what its text field holds (words without "_").

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Xlib's macros (None among them) last.
#include "desktop/road.h"
#include <X11/Xatom.h>

namespace tolvi::testing {

class Browser {
 public:
  enum class Kind { Chromium, Firefox };

  // The browser on the page, its script taking `steps` (the page's fragment) in turn; none when
  // its window did not show.
  static std::unique_ptr<Browser> start(Kind kind, const std::string& steps) {
    auto browser = std::unique_ptr<Browser>(new Browser);
    browser->kind_ = kind;
    const std::filesystem::path home = std::getenv("HOME");
    const std::string page =
        "file://" TOLVI_TEST_DIR "/desktop/busy_page/busy_page.html#" + steps;
    std::vector<std::string> args;
    if (kind == Kind::Chromium) {
      args = {"/usr/bin/chromium",
              "--no-sandbox",
              "--user-data-dir=" + (home / "chromium").string(),
              "--no-first-run",
              "--no-default-browser-check",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--disable-default-apps",
              "--disable-gpu",
              "--password-store=basic",
              "--window-position=0,0",
              "--window-size=900,600",
              "--app=" + page};
    } else {
      const std::filesystem::path profile = home / "firefox";
      std::filesystem::create_directories(profile);
      std::ofstream prefs(profile / "user.js");
      for (const char* pref :
           {"\"browser.shell.checkDefaultBrowser\", false",
            "\"browser.startup.homepage_override.mstone\", \"ignore\"",
            "\"browser.aboutwelcome.enabled\", false",
            "\"datareporting.policy.dataSubmissionEnabled\", false",
            "\"datareporting.healthreport.uploadEnabled\", false",
            "\"toolkit.telemetry.reportingpolicy.firstRun\", false",
            "\"app.update.auto\", false",
            "\"extensions.update.enabled\", false",
            "\"network.connectivity-service.enabled\", false",
            "\"network.captive-portal-service.enabled\", false",
            "\"browser.safebrowsing.malware.enabled\", false",
            "\"browser.safebrowsing.phishing.enabled\", false",
            "\"browser.sessionstore.resume_from_crash\", false",
            "\"dom.max_script_run_time\", 0"})
        prefs << "user_pref(" << pref << ");\n";
      prefs.close();
      args = {"/usr/bin/firefox-esr", "--no-remote", "--new-instance", "--profile",
              profile.string(),       "--width",     "900",            "--height",
              "600",                  page};
    }
    browser->process = std::make_unique<RunningProgram>(args);
    const bool shown = polling(
        {&*browser->process}, [&] { return browser->find_window(); }, std::chrono::seconds(60));
    if (!shown) return nullptr;
    return browser;
  }

  // Gives the browser's window the keyboard focus and names it in front, as a click on it and a
  // window manager would.
  bool in_front() {
    long pid = 0;
    if (auto said = property(window_, "_NET_WM_PID", XA_CARDINAL)) {
      if (said->size() >= sizeof(long)) pid = *reinterpret_cast<const long*>(said->data());
    }
    return return_to("ready " + std::to_string(window_) + " " + std::to_string(pid));
  }

  // What the page's text field holds; none while its title says nothing yet.
  std::optional<std::string> field() {
    auto title = property(window_, "_NET_WM_NAME", 0);
    if (!title || !title->starts_with("field=")) return std::nullopt;
    std::string text = title->substr(6);
    // Firefox adds its own name after the page's title.
    if (const auto own = text.find(" \u2014 "); own != std::string::npos) text.resize(own);
    for (char& c : text)
      if (c == '_') c = ' ';
    return text;
  }

  RunningProgram& program() { return *process; }

  std::unique_ptr<RunningProgram> process;

 private:
  Browser() = default;

  // A property of `window` as bytes (of format 32: longs, as Xlib hands them); `type` 0: any.
  static std::optional<std::string> property(unsigned long window, const char* name,
                                             unsigned long type) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> bytes;
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1 << 16, False,
                           type ? type : AnyPropertyType, &actual, &format, &count, &after,
                           &data) == Success &&
        data && actual != 0) {
      const std::size_t size = format == 32 ? count * sizeof(long) : count * (format / 8);
      bytes = std::string(reinterpret_cast<char*>(data), size);
    }
    if (data) XFree(data);
    XCloseDisplay(d);
    return bytes;
  }

  // The browser's top-level window, once it shows the page.
  bool find_window() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count && window_ == 0; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        auto title = property(children[i], "_NET_WM_NAME", 0);
        // Firefox adds its own name to the page's title; Chromium showing an app does not.
        if (title && title->starts_with("field=") &&
            (title->find("Firefox") != std::string::npos) == (kind_ == Kind::Firefox))
          window_ = children[i];
      }
      if (children) XFree(children);
    }
    XCloseDisplay(d);
    return window_ != 0;
  }

  unsigned long window_ = 0;
  Kind kind_ = Kind::Chromium;
};

}  // namespace tolvi::testing
