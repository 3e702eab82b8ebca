#pragma once
// The settings page in WebKitGTK with a recording stand-in for the program: a document-start
// script, run after the program's bridge, takes over the bridge's message channel, answers each
// command from a table the test gives and records every call; the page itself talks through the
// real bridge. A scenario script, evaluated once the page is ready, drives the page and reports
// one result through the real channel.

#include <chrono>
#include <ctime>
#include <optional>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "harness.h"

namespace tolvi::testing {

// The stand-in. `answers` maps a command (the window commands as "window.<name>", such as
// "window.isMaximized") to {"ok": value} | {"err": text} | {"never": true}, optionally with "ms"
// (a delay), or to a list of those, taken one per call (the last one stays). Unlisted commands
// answer null; event listening is recorded as "listen" and answered null.
// In the page: __calls (each {cmd, args}), __answers, __errors (uncaught errors and console.error
// lines), report(name, value), until(fn, ms), sleep(ms), calls(cmd) (the args of each call of
// cmd), press(el, key), text(id), release(name) (lets an answer { held: name } go).
// An answer "__now" (ms since the epoch) is no command: the page's clock reads that moment at
// first and runs on from there.
inline std::string settings_stand_in(const Json& answers) {
  return "window.__answers = " + answers.dump() + ";\n" + R"JS(
(() => {
  if (typeof __answers.__now === 'number') {
    const RealDate = Date;
    const shift = __answers.__now - RealDate.now();
    window.Date = class extends RealDate {
      constructor(...a) { if (a.length) super(...a); else super(RealDate.now() + shift); }
      static now() { return RealDate.now() + shift; }
    };
  }
  const channel = window.webkit.messageHandlers.tolvi;
  const real = channel.postMessage.bind(channel);
  const send = (cmd, args) => real({ cmd, args }).then((a) => (typeof a === 'string' ? JSON.parse(a) : null));
  window.__calls = [];
  window.__errors = [];
  window.addEventListener('error', (e) => __errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => __errors.push('unhandled: ' + String(e.reason)));
  const consoleError = console.error.bind(console);
  console.error = (...a) => { __errors.push(a.map(String).join(' ')); consoleError(...a); };
  window.report = (name, value) => send('report', { name, value });
  window.sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  window.until = (fn, ms = 15000) => new Promise((resolve, reject) => {
    const start = Date.now();
    const tick = () => {
      let v;
      try { v = fn(); } catch (e) { v = undefined; }
      if (v) return resolve(v);
      if (Date.now() - start > ms) return reject('gave up waiting for ' + fn);
      setTimeout(tick, 15);
    };
    tick();
  });
  window.calls = (cmd) => __calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  window.text = (id) => document.getElementById(id).textContent;
  window.press = (node, key) => node.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  const windowCommands = { is_maximized: 'isMaximized', toggle_maximize: 'toggleMaximize',
    minimize: 'minimize', close: 'close', start_dragging: 'startDragging' };
  const answer = (cmd, args) => {
    __calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    let a = __answers[cmd];
    if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
    if (a === undefined || a === null) a = { ok: null };
    if (cmd === 'settings_set' && !('err' in a) && __answers.settings_state && __answers.settings_state.ok) {
      __answers.settings_state.ok.prefs = JSON.parse(JSON.stringify(args.prefs));
    }
    if (a.never) return new Promise(() => {});
    // { held: name } answers once the scenario calls release(name); { ms } after that long.
    const due = a.held ? new Promise((r) => { if (__held[a.held] === true) r(); else __held[a.held] = r; })
      : new Promise((r) => setTimeout(r, a.ms || 0));
    return due.then(() => ('err' in a ? Promise.reject(a.err) : JSON.stringify(a.ok === undefined ? null : a.ok)));
  };
  window.__held = {};
  window.release = (name) => {
    const waiting = __held[name];
    __held[name] = true;
    if (typeof waiting === 'function') waiting();
  };
  channel.postMessage = (message) => {
    if (!message || message.ready || message.cmd === 'report') return real(message);
    const cmd = String(message.cmd);
    if (cmd.startsWith('plugin:event|')) {
      __calls.push({ cmd: cmd.slice(13), args: message.args });
      return Promise.resolve('null');
    }
    if (cmd.startsWith('plugin:window|')) return answer('window.' + (windowCommands[cmd.slice(14)] || cmd), undefined);
    return answer(cmd, message.args);
  };
})();
)JS";
}

// A settings state as the program answers it (defaults, two microphones).
inline Json settings_state_answer() {
  return Json::parse(R"({"version":"1.0.5","os":"linux","prefs":{"microphone":null,"language":null,
    "polish":true,"sounds":true,"history":true,"volume":70,"pillTop":false,"preview":true,
    "motion":"system","historyDays":7,"restingPill":true},"microphones":["default","USB mic"],
    "autostart":true,"autostartNote":null,"history":3,"site":"https://example.com",
    "accessibility":true})");
}

// A signed-in account with a weekly limit.
inline Json signed_in_account() {
  return Json::parse(R"({"signedIn":true,"email":"sam@example.com","plan":"Pro","words":{"used":1200,
    "limit":5000,"period":"week","resetsAt":1893456000000},"off":null,"limited":true,"planId":"pro",
    "status":"active","renewsAt":null,"ending":null,"plansOpen":true,"managed":null,
    "announcement":null,"offline":false})");
}

// The answers of a page that loads: state, keys, account and the account's dictation settings.
inline Json loading_answers() {
  Json a;
  a["settings_state"] = {{"ok", settings_state_answer()}};
  a["hotkeys_choices"] = {{"ok", Json::object()}};
  a["hotkeys_view"] = {{"ok", {{"os", "linux"}, {"rows", Json::array()}, {"pairs", true}}}};
  a["settings_account"] = {{"ok", signed_in_account()}};
  a["settings_words"] = {{"ok", {{"language", nullptr},
                                 {"polish", true},
                                 {"removeFillers", false},
                                 {"vocabulary", {"Tolvi"}}}}};
  a["window.isMaximized"] = {{"ok", false}};
  return a;
}

// Helpers for scenarios evaluated in the program's own page (no stand-in): report(name, value),
// sleep(ms), until(fn, ms), text(id).
constexpr const char* kProgramPagePrelude = R"JS(
window.report = (name, value) => window.__TOLVI__.invoke('report', { name, value });
window.sleep = (ms) => new Promise((r) => setTimeout(r, ms));
window.until = (fn, ms = 20000) => new Promise((resolve, reject) => {
  const start = Date.now();
  const tick = () => { let v; try { v = fn(); } catch (e) {} if (v) return resolve(v);
    if (Date.now() - start > ms) return reject('gave up waiting for ' + fn); setTimeout(tick, 15); };
  tick();
});
window.text = (id) => document.getElementById(id).textContent;
)JS";

// Wraps the body of an async scenario (after a prelude) so that it runs once, in the page that a
// reload brought, and only there: the test may send it again and again while the old page goes.
// A throw is reported as { crash } under "result".
inline std::string once_after_reload(const std::string& prelude, const std::string& body) {
  return prelude + R"JS(
(performance.getEntriesByType('navigation')[0].type === 'reload' && !window.__checking) &&
(window.__checking = true, (async () => {
)JS" + body + R"JS(
})().catch((e) => report('result', { crash: String(e) })));
)JS";
}

// A keys view with the dictation row on `chord` and the two press rows at their defaults.
inline Json keys_view_answer(const std::string& chord, const std::vector<std::string>& caps, bool locked = false,
                             bool pairs = true) {
  Json rows = Json::array();
  rows.push_back({{"action", "dictate"}, {"label", "Dictate"}, {"caps", caps}, {"chord", chord},
                  {"defaultCaps", {"Ctrl", "Super"}}, {"source", "mine"}, {"locked", locked}, {"off", nullptr}});
  rows.push_back({{"action", "toggle"}, {"label", "Start and stop"}, {"caps", {"Ctrl", "Alt", "Space"}},
                  {"chord", "Ctrl+Alt+Space"}, {"defaultCaps", {"Ctrl", "Alt", "Space"}}, {"source", "default"},
                  {"locked", false}, {"off", nullptr}});
  rows.push_back({{"action", "pasteLast"}, {"label", "Paste last dictation"}, {"caps", {"Alt", "Shift", "V"}},
                  {"chord", "Alt+Shift+V"}, {"defaultCaps", {"Alt", "Shift", "V"}}, {"source", "default"},
                  {"locked", false}, {"off", nullptr}});
  return {{"os", "linux"}, {"rows", rows}, {"pairs", pairs}};
}

// The local date `days_ago` days before today, written year-month-day.
inline std::string local_day(int days_ago) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday -= days_ago;
  tm.tm_hour = 12;
  std::mktime(&tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// A statistics view of the last seven days with these words (the last one today).
inline Json week_of_stats(const Json& words) {
  Json week = Json::array();
  long sum = 0;
  Json best = nullptr;
  const int n = static_cast<int>(words.size());
  for (int i = 0; i < n; ++i) {
    const long w = words[i].get<long>();
    week.push_back({{"day", local_day(n - 1 - i)}, {"words", w}});
    sum += w;
    if (best.is_null() || w > best["words"].get<long>()) best = week.back();
  }
  return {{"today", words.back()}, {"week", week}, {"weekWords", sum}, {"lastWeekWords", 2600},
          {"total", 18400}, {"streak", 5}, {"bestDay", best}, {"activeDays", 41}, {"sessionsToday", 6},
          {"firstUsedAt", 1700000000000}};
}

// Today at 18:00 local time: a page whose rows are grouped by day, its clock pinned there
// ("__now"), shows the same days whatever the hour the test runs at.
inline long long today_at_six_pm() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = 18;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&tm)) * 1000;
}

// A history page of `n` dictations, hours apart, the newest `skip_hours` hours and two minutes
// before `now` (ms since the epoch; none: the clock's now).
inline Json history_answer(int n, int skip_hours, std::optional<long long> at = std::nullopt) {
  static const char* texts[] = {"Remind me to send the slides before the meeting on Thursday.",
                                "Thanks for the quick turnaround, this looks great.",
                                "Can we move the call to half past three?",
                                "The draft is in the shared folder, comments welcome.",
                                "Pick up bread, coffee and a birthday card.",
                                "Let us keep the first release small and ship it on time.",
                                "I will be out on Friday afternoon."};
  const long long now = at ? *at : std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch()).count();
  Json items = Json::array();
  for (int i = 0; i < n; ++i) {
    const long long at = now - (static_cast<long long>(i) * 5 + skip_hours) * 3600000LL - 120000;
    const std::string text = texts[i % 7];
    items.push_back({{"id", at}, {"text", text}, {"at", at}, {"words", 8}});
  }
  return {{"items", items}, {"next", nullptr}};
}

// The settings window as the program makes it, with the stand-in first.
inline shell::WindowOptions settings_window_options(const std::string& page, const Json& answers) {
  shell::WindowOptions o;
  o.label = "settings";
  o.page = page;
  o.title = "Tolvi";
  o.width = 880;
  o.height = 640;
  o.position = std::make_pair(0, 0);
  o.decorations = false;
  o.init_scripts = {settings_stand_in(answers)};
  return o;
}

// Opens `page` with the stand-in answering `answers`, evaluates `scenario` once the page is
// ready and waits for its report "result" (a scenario that throws reports {"crash": why}). A
// given harness keeps its assets, and its `done` is still called with every report. `size`: the
// window's, in logical px (else 880 x 640).
inline Json run_settings_page(const std::string& page, const Json& answers, const std::string& scenario,
                              Harness* harness = nullptr,
                              std::optional<std::pair<int, int>> size = std::nullopt) {
  Harness local;
  Harness& h = harness ? *harness : local;
  h.load_web_folder();
  // The caller's own `done` still sees every report; the run ends with "result".
  h.done = [also = h.done](Harness& x) {
    also(x);
    return x.reports.contains("result");
  };
  const std::string wrapped = "(async () => {\n" + scenario +
                              "\n})().catch((e) => report('result', { crash: String(e) }));";
  h.start = [&](shell::App& app) {
    shell::WindowOptions o = settings_window_options(page, answers);
    if (size) std::tie(o.width, o.height) = *size;
    auto made = app.create_window(o);
    if (!made) {
      ADD_FAILURE() << made.error();
      return;
    }
    app.eval("settings", wrapped);
  };
  const int status = h.run();
  EXPECT_EQ(status, 0) << "the scenario did not report in time";
  return h.reports["result"];
}

}  // namespace tolvi::testing
