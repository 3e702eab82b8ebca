#pragma once
// A settings window whose page calls program commands one after another through the real
// bridge and reports each answer, for tests of the commands as the settings page calls them.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "harness.h"

namespace tolvi::testing {

inline std::filesystem::path home() { return std::getenv("HOME"); }
inline std::filesystem::path config_dir() {
  return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "dev.brov.dictation";
}

// A page that calls `calls` ([label, command, args] each) one after another and reports each
// answer under its label, then "end". It counts the calls of its change hook.
inline Harness command_page(const Json& calls) {
  Harness h;
  h.assets["/settings.html"] = page("calls.js");
  h.assets["/calls.js"] = "const calls = " + calls.dump() + ";\n" + R"JS(
let changed = 0;
window.brovSettingsChanged = () => { changed += 1; };
(async () => {
  for (const [label, name, args] of calls) {
    if (name === 'together') {
      await Promise.all(args.map(([l, n, a]) => attempt(l, n, a)));
    } else {
      await attempt(label, name, args);
    }
  }
  // The change hook is evaluated after each save: give the last one its turn.
  await new Promise((r) => setTimeout(r, 300));
  await report('changed', changed);
  await report('end', true);
})();
)JS";
  h.done = [](Harness& x) { return x.reports.contains("end"); };
  h.start = [](shell::App& app) {
    ASSERT_TRUE(app.create_window(window("settings", "settings.html")));
  };
  return h;
}

inline Json call(const char* label, const char* name, Json args = Json::object()) {
  return Json::array({label, name, std::move(args)});
}

inline std::string error_of(const Json& report) { return report.value("err", std::string("<ok>")); }

}  // namespace tolvi::testing
