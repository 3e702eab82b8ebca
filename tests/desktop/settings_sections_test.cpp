// The settings page's Keys, Home and History sections in WebKitGTK with the recording stand-in:
// what each control asks of the program, and what the page shows for each answer.
#include <gtest/gtest.h>

#include "settings_page.h"

namespace tolvi::testing {
namespace {

constexpr const char* kLoaded = "await until(() => !document.body.classList.contains('not-loaded'));\n";

Json key_choices() {
  return Json::parse(R"({"os":"linux","hold":[["Ctrl+Super",["Ctrl","Super"]],["RightCtrl",["Right Ctrl"]],
    ["Ctrl",["Ctrl"]]],"toggle":["Ctrl","Alt","Space"],"pasteLast":["Alt","Shift","V"],
    "toggleChoices":[["Ctrl+Alt+Space",["Ctrl","Alt","Space"]]],"pasteChoices":[["Alt+Shift+V",["Alt","Shift","V"]]]})");
}

Json keys_answers(bool pairs = true) {
  Json a = loading_answers();
  a["hotkeys_choices"] = {{"ok", key_choices()}};
  a["hotkeys_view"] = {{"ok", keys_view_answer("Ctrl+Super", {"Ctrl", "Super"}, false, pairs)}};
  return a;
}

// Helpers for the Keys scenarios.
constexpr const char* kKeys = R"JS(
const $ = (id) => document.getElementById(id);
const row = (a) => document.querySelector(`.key-row[data-action="${a}"]`);
const caps = (a) => [...row(a).querySelectorAll('.cap')].map((c) => c.textContent).join('+');
const cards = () => [...document.querySelectorAll('.key-card')].map((c) => c.textContent + (c.getAttribute('aria-checked') === 'true' ? '*' : ''));
const keyNote = () => document.querySelector('.key-note').textContent;
const chooserOpen = () => !document.querySelector('.chooser').hidden;
const rec = (payload) => window.__TOLVI__.__emit('hotkeys:rec', payload);
)JS";

TEST(SettingsSections, KeysCheckSetUndoAndTheirSentences) {
  Json a = keys_answers();
  a["hotkeys_check"] = Json::array(
      {{{"ok", {{"ok", false}, {"reason", "Apps use Ctrl with a key for their own commands, like copy and save. Add another key."},
                {"suggestion", {"Ctrl", "Shift", "A"}}, {"warning", nullptr}}}},
       {{"ok", {{"ok", true}, {"reason", nullptr}, {"suggestion", nullptr}, {"warning", nullptr}}}}});
  a["hotkeys_set"] = Json::array({{{"ok", keys_view_answer("Ctrl+Shift+A", {"Ctrl", "Shift", "A"})}},
                                  {{"ok", keys_view_answer("Ctrl+Super", {"Ctrl", "Super"})}},
                                  {{"ok", keys_view_answer("Ctrl+Super", {"Ctrl", "Super"})}},
                                  {{"err", "The key file could not be written"}}});
  const Json r = run_settings_page("settings.html#keys", a, std::string(kLoaded) + kKeys + R"JS(
  const seen = {};
  await until(() => caps('dictate') === 'Ctrl+Super');
  seen.start = { caps: caps('dictate'), toggle: caps('toggle'), paste: caps('pasteLast'),
    try: document.getElementById('key-try').placeholder, chooser: chooserOpen() };
  row('dictate').querySelector('.key-change').click();
  seen.cards = cards();
  seen.button = row('dictate').querySelector('.key-change').textContent;
  // A refused chord: the reason, a button with the suggestion, and the old card checked again.
  document.querySelector('.key-card[data-value="RightCtrl"]').click();
  await until(() => keyNote().includes('Add another key'));
  seen.refused = { note: keyNote(), cards: cards(), button: document.querySelector('.key-note button').textContent };
  document.querySelector('.key-note button').click();
  await until(() => keyNote().startsWith('Set.'));
  seen.set = { note: keyNote(), caps: caps('dictate'), chooser: chooserOpen(),
    undo: document.querySelector('.key-note button').textContent };
  document.querySelector('.key-note button').click();
  await until(() => keyNote() === 'Back to the usual keys.');
  seen.undone = { caps: caps('dictate'), buttons: document.querySelectorAll('.key-note button').length };
  // A chord the program could not take: the row falls back to the one before.
  row('dictate').querySelector('.key-change').click();
  await until(() => chooserOpen());
  await sleep(50);
  document.querySelector('.key-card[data-value="Ctrl"]').click();
  await until(() => keyNote().startsWith('Those keys could not be taken'));
  seen.fellBack = { note: keyNote(), cards: cards() };
  // A failed set; the chooser stayed open after the fall-back.
  seen.fellBack.chooser = chooserOpen();
  document.querySelector('.key-card[data-value="RightCtrl"]').click();
  await until(() => keyNote().startsWith('Those keys were not kept'));
  seen.failed = { note: keyNote(), cards: cards() };
  report('result', { seen, sets: calls('hotkeys_set'), checks: calls('hotkeys_check'), errors: __errors });
)JS");
  ASSERT_FALSE(r.contains("crash")) << r;
  const Json& s = r["seen"];
  EXPECT_EQ(s["start"], Json::parse(R"({"caps":"Ctrl+Super","toggle":"Ctrl+Alt+Space","paste":"Alt+Shift+V",
      "try":"Click here, then hold Ctrl + Super and speak.","chooser":false})"));
  EXPECT_EQ(s["cards"], Json({"CtrlSuper*", "Right Ctrl", "Ctrl×2Tap twice to talk, tap again to type"}));
  EXPECT_EQ(s["button"], "Close");
  EXPECT_EQ(s["refused"]["note"], "Apps use Ctrl with a key for their own commands, like copy and save. Add another key."
                                  "Use these: Ctrl + Shift + A");
  EXPECT_EQ(s["refused"]["cards"][0], "CtrlSuper*") << "the old card is checked again";
  EXPECT_EQ(s["set"], Json::parse(R"({"note":"Set. Try them now.Undo","caps":"Ctrl+Shift+A","chooser":false,"undo":"Undo"})"));
  EXPECT_EQ(s["undone"], Json::parse(R"({"caps":"Ctrl+Super","buttons":0})")) << "an undo offers no further Undo";
  // The view kept Ctrl+Super although Ctrl was asked: the keys are held by another program.
  EXPECT_EQ(s["fellBack"]["note"], "Those keys could not be taken: another app is using them. Quit that app, or choose other keys.");
  EXPECT_EQ(s["fellBack"]["cards"][0], "CtrlSuper*");
  EXPECT_EQ(s["fellBack"]["chooser"], true);
  EXPECT_EQ(s["failed"]["note"], "Those keys were not kept. The key file could not be written.");
  EXPECT_EQ(s["failed"]["cards"][0], "CtrlSuper*");
  EXPECT_EQ(r["sets"], Json::parse(R"([{"action":"dictate","chord":"Ctrl+Shift+A"},{"action":"dictate","chord":"Ctrl+Super"},
      {"action":"dictate","chord":"Ctrl"},{"action":"dictate","chord":"RightCtrl"}])"));
  EXPECT_EQ(r["checks"].size(), 4u) << "every chord is checked before it is set, but not an undo";
  EXPECT_EQ(r["errors"], Json::array());
}

TEST(SettingsSections, KeysRecordThroughTheRecorderAndItsKeys) {
  for (const bool pairs : {true, false}) {
    SCOPED_TRACE(pairs ? "the program watches the keys" : "the page passes the keys on");
    Json a = keys_answers(pairs);
    // The current chord is the second preset: a recorded chord takes its card.
    a["hotkeys_view"] = {{"ok", keys_view_answer("RightCtrl", {"Right Ctrl"}, false, pairs)}};
    a["hotkeys_check"] = {{"ok", {{"ok", true}}}};
    a["hotkeys_set"] = {{"ok", keys_view_answer("Alt+Super", {"Alt", "Super"}, false, pairs)}};
    const Json r = run_settings_page("settings.html#keys", a, std::string(kLoaded) + kKeys + R"JS(
    const seen = {};
    localStorage.setItem('tolvi.keySlot', '3');
    await until(() => caps('dictate') === 'Right Ctrl');
    row('dictate').querySelector('.key-change').click();
    [...document.querySelectorAll('.chooser-buttons button')][0].click();
    await until(() => calls('hotkeys_record').length === 1);
    seen.slot = localStorage.getItem('tolvi.keySlot');
    seen.waiting = cards();
    const box = document.getElementById('key-try');
    box.focus();
    const key = (type, k, code) => box.dispatchEvent(new KeyboardEvent(type, { key: k, code, bubbles: true, cancelable: true }));
    let reached = 0;
    box.addEventListener('keydown', () => reached++);
    key('keydown', 'Alt', 'AltLeft'); key('keydown', 'Meta', 'MetaLeft'); key('keyup', 'Meta', 'MetaLeft'); key('keyup', 'Alt', 'AltLeft');
    rec({ step: 'live', chord: 'Alt', caps: ['Alt'] });
    await until(() => cards()[1].startsWith('Alt'));
    seen.live = cards();
    rec({ step: 'commit', chord: 'Alt+Super', caps: ['Alt', 'Super'] });
    await until(() => keyNote().startsWith('Set.'));
    row('dictate').querySelector('.key-change').click();
    seen.after = { caps: caps('dictate'), reached, cards: cards() };
    // Escape cancels a recording and clears the note; pressed again it closes the chooser.
    [...document.querySelectorAll('.chooser-buttons button')][0].click();
    await until(() => calls('hotkeys_record').length === 2);
    key('keydown', 'Escape', 'Escape');
    await until(() => calls('hotkeys_record').length === 3);
    seen.cancel = { note: keyNote(), chooser: chooserOpen() };
    key('keydown', 'Escape', 'Escape');
    seen.closed = { chooser: chooserOpen(), focus: document.activeElement === row('dictate').querySelector('.key-change') };
    // Events after the recording ended change nothing.
    rec({ step: 'commit', chord: 'Ctrl+Alt+X', caps: ['Ctrl', 'Alt', 'X'] });
    await sleep(100);
    report('result', { seen, keys: calls('hotkeys_page_key'), records: calls('hotkeys_record'),
      sets: calls('hotkeys_set'), trying: calls('hotkeys_trying').map((t) => t.on), errors: __errors });
)JS");
    ASSERT_FALSE(r.contains("crash")) << r;
    const Json& s = r["seen"];
    EXPECT_EQ(s["slot"], "1") << "the card of the chord in force when recording began";
    EXPECT_EQ(s["waiting"][1], "…Press your keys…*");
    EXPECT_EQ(s["live"][1], "AltPress your keys…*");
    EXPECT_EQ(s["after"]["caps"], "Alt+Super");
    EXPECT_EQ(s["after"]["cards"], Json({"CtrlSuper", "AltSuper*", "Ctrl×2Tap twice to talk, tap again to type"}));
    EXPECT_EQ(s["after"]["reached"], 0) << "keys pressed while recording do not act on the page";
    EXPECT_EQ(s["cancel"], Json::parse(R"({"note":"","chooser":true})"));
    EXPECT_EQ(s["closed"], Json::parse(R"({"chooser":false,"focus":true})"));
    EXPECT_EQ(r["records"], Json::parse(R"([{"on":true,"action":"dictate"},{"on":true,"action":"dictate"},{"on":false}])"));
    EXPECT_EQ(r["sets"], Json::parse(R"([{"action":"dictate","chord":"Alt+Super"}])"));
    EXPECT_EQ(r["trying"], Json::parse("[true,false,true,false]")) << "the keys rest while recording";
    if (pairs) {
      EXPECT_EQ(r["keys"], Json::array()) << "the program watches the keys itself";
    } else {
      EXPECT_EQ(r["keys"], Json::parse(R"([{"code":"AltLeft","down":true},{"code":"MetaLeft","down":true},
          {"code":"MetaLeft","down":false},{"code":"AltLeft","down":false}])"));
    }
    EXPECT_EQ(r["errors"], Json::array());
  }
}

TEST(SettingsSections, KeysLockedRowAndTheChordInForce) {
  Json a = keys_answers();
  a["hotkeys_view"] = {{"ok", keys_view_answer("Ctrl+Super", {"Ctrl", "Super"}, true)}};
  a["hotkeys_check"] = Json::array({{{"ok", {{"ok", true}, {"warning", "Some apps may see these keys too."}}}},
                                    {{"ok", {{"ok", true}}}}});
  a["hotkeys_set"] = {{"ok", keys_view_answer("Ctrl+Super", {"Ctrl", "Super"}, true)}};
  const Json r = run_settings_page("settings.html#keys", a, std::string(kLoaded) + kKeys + R"JS(
  await until(() => caps('dictate') === 'Ctrl+Super');
  const seen = { dictateChange: row('dictate').querySelector('.key-change').hidden,
    toggleChange: row('toggle').querySelector('.key-change').hidden, desc: row('dictate').querySelector('.setting-desc').textContent };
  // The chord in force, recorded again for Start and stop: set, with the check's warning, then without Undo.
  for (const step of ['warning', 'plain']) {
    row('toggle').querySelector('.key-change').click();
    await until(() => chooserOpen());
    [...document.querySelectorAll('.chooser-buttons button')][0].click();
    await until(() => calls('hotkeys_record').length >= 1);
    await sleep(50);
    rec({ step: 'commit', chord: 'Ctrl+Alt+Space', caps: ['Ctrl', 'Alt', 'Space'] });
    await until(() => keyNote().startsWith(step === 'warning' ? 'Some apps' : 'Set.'));
    seen[step] = { note: keyNote(), kind: document.querySelector('.key-note').className,
      buttons: document.querySelectorAll('.key-note button').length };
  }
  report('result', { seen, errors: __errors });
)JS");
  ASSERT_FALSE(r.contains("crash")) << r;
  const Json& s = r["seen"];
  EXPECT_EQ(s["dictateChange"], true);
  EXPECT_EQ(s["toggleChange"], false) << "the other rows stay changeable";
  EXPECT_EQ(s["desc"], "Your organization set this key.");
  EXPECT_EQ(s["warning"], Json::parse(R"({"note":"Some apps may see these keys too.","kind":"key-note warn","buttons":0})"));
  EXPECT_EQ(s["plain"], Json::parse(R"({"note":"Set. Try them now.","kind":"key-note ok","buttons":0})"));
  EXPECT_EQ(r["errors"], Json::array());
}

// Helpers for the History scenarios.
constexpr const char* kHistory = R"JS(
const $ = (id) => document.getElementById(id);
const rowTexts = () => [...document.querySelectorAll('#history-list .history-row .row-text')].map((r) => r.textContent);
const listLines = () => [...document.querySelectorAll('#history-list > *')].map((r) => r.classList.contains('day-head') ? '# ' + r.textContent : r.querySelector('.row-text').textContent);
const moreOf = (i) => document.querySelectorAll('#history-list .row-more')[i];
const menuItem = (what) => document.querySelector(`#history-menu [data-do="${what}"]`);
)JS";

TEST(SettingsSections, HistoryRowsMenuDeleteAndUndo) {
  const std::string bad = "<img src=x onerror=\"window.__ran=(window.__ran||0)+1\">";
  Json a = loading_answers();
  // The first rows fall under "Today" even a few minutes after midnight.
  const long long now = today_at_six_pm();
  a["__now"] = now;
  a["settings_state"]["ok"]["history"] = 7;
  Json page = history_answer(7, 0, now);
  page["items"][1]["text"] = bad;
  page["next"] = page["items"][6]["at"];
  a["history_page"] = Json::array({{{"ok", page}}, {{"ok", history_answer(2, 100, now)}}});
  a["history_delete"] = {{"ok", 6}};
  const Json r = run_settings_page("settings.html#history", a, std::string(kLoaded) + kHistory + R"JS(
  await until(() => rowTexts().length === 7);
  const seen = { head: text('history-head'), search: !$('history-search').hidden, lines: listLines().slice(0, 3),
    more: !$('history-more').hidden, clear: !$('history-clear').hidden };
  // The menu: opened under its button with the first item focused; the arrows wrap; Escape closes it.
  moreOf(0).click();
  seen.menu = { open: !$('history-menu').hidden, focus: document.activeElement === menuItem('copy') };
  press(menuItem('copy'), 'ArrowUp');
  seen.menu.up = document.activeElement === menuItem('delete');
  press(menuItem('delete'), 'Escape');
  seen.menu.closed = { open: !$('history-menu').hidden, focus: document.activeElement === moreOf(0) };
  // Copy.
  moreOf(1).click();
  menuItem('copy').click();
  await until(() => !$('toast').hidden);
  seen.copied = text('toast');
  // Delete with Undo: nothing is deleted.
  moreOf(0).click();
  menuItem('delete').click();
  await until(() => text('toast').startsWith('Deleted'));
  await sleep(260);
  seen.hidden = { rows: rowTexts().length, head: text('history-head') };
  $('toast').querySelector('button').click();
  await sleep(100);
  seen.undone = { rows: rowTexts().length, toast: !$('toast').hidden, deletes: calls('history_delete').length };
  // Two deletes in a row: the first goes through at once, the second waits with its Undo.
  const first = rowTexts()[0], second = rowTexts()[2];
  moreOf(0).click(); menuItem('delete').click();
  await sleep(250);
  moreOf(1).click(); menuItem('delete').click();
  await until(() => calls('history_delete').length === 1);
  await sleep(250);
  seen.two = { rows: rowTexts(), toast: text('toast'), head: text('history-head') };
  await until(() => calls('history_delete').length === 2, 8000);
  await until(() => text('history-head') === '5 dictations');
  seen.settled = { toast: !$('toast').hidden, rows: rowTexts().length };
  // Show more asks for 20 before the last row.
  $('history-more').click();
  await until(() => rowTexts().length === 7);
  report('result', { seen, first, second, deletes: calls('history_delete'), pages: calls('history_page'),
    copies: calls('settings_copy'), ran: window.__ran || 0, imgs: document.querySelectorAll('#history-list img').length, errors: __errors });
)JS");
  ASSERT_FALSE(r.contains("crash")) << r;
  const Json& s = r["seen"];
  EXPECT_EQ(s["head"], "7 dictations");
  EXPECT_EQ(s["search"], true) << "from six dictations";
  EXPECT_EQ(s["lines"][0], "# Today");
  EXPECT_EQ(s["lines"][2], bad) << "history text is text";
  EXPECT_EQ(r["ran"], 0);
  EXPECT_EQ(r["imgs"], 0);
  EXPECT_EQ(s["more"], true);
  EXPECT_EQ(s["clear"], true);
  EXPECT_EQ(s["menu"], Json::parse(R"({"open":true,"focus":true,"up":true,"closed":{"open":false,"focus":true}})"));
  EXPECT_EQ(s["copied"], "Copied");
  EXPECT_EQ(r["copies"], Json::array({{{"text", bad}}}));
  EXPECT_EQ(s["hidden"], Json::parse(R"({"rows":6,"head":"6 dictations"})"));
  EXPECT_EQ(s["undone"], Json::parse(R"({"rows":7,"toast":false,"deletes":0})"));
  EXPECT_EQ(s["two"]["rows"].size(), 5u);
  EXPECT_EQ(s["two"]["toast"], "DeletedUndo");
  EXPECT_EQ(s["settled"]["toast"], false);
  EXPECT_EQ(r["deletes"], Json::array({{{"at", page["items"][0]["at"]}}, {{"at", page["items"][2]["at"]}}}));
  ASSERT_EQ(r["pages"].size(), 2u);
  EXPECT_EQ(r["pages"][0], Json::parse(R"({"limit":10})"));
  EXPECT_EQ(r["pages"][1]["limit"], 20);
  EXPECT_TRUE(r["pages"][1].contains("before"));
  EXPECT_EQ(r["errors"], Json::array());
}

TEST(SettingsSections, HistorySearchKeepAndStatistics) {
  Json a = loading_answers();
  a["settings_state"]["ok"]["history"] = 5;
  Json searched = history_answer(1, 30);
  searched["items"][0]["text"] = "Late answer";
  a["history_page"] = Json::array({{{"ok", history_answer(5, 0)}},
                                   {{"ok", history_answer(6, 0)}},
                                   {{"ok", searched}, {"held", "late"}},
                                   {{"ok", history_answer(1, 50)}}});
  const Json r = run_settings_page("settings.html#history", a, std::string(kLoaded) + kHistory + R"JS(
  await until(() => rowTexts().length === 5);
  const seen = { five: { search: !$('history-search').hidden, head: text('history-head') } };
  // A new dictation: the count grows, the first page is read again, and from six the search shows.
  __TOLVI__.__emit('stats:changed', { today: 1, week: [], weekWords: 1, total: 1 });
  await until(() => rowTexts().length === 6);
  seen.six = { search: !$('history-search').hidden, head: text('history-head') };
  // Typed quickly: one request after the last key; an earlier search answering late loses. The
  // keys come in one go, as a busy machine could stretch any pause past the debounce.
  const type = (v) => { $('history-search').value = v; $('history-search').dispatchEvent(new Event('input')); };
  type('s'); type('sl'); type('slides ');
  await until(() => calls('history_page').length === 3);
  await sleep(60);
  type('call');
  await until(() => calls('history_page').length === 4);
  await until(() => text('history-head') === '1 found');
  // The earlier search answers only now, after the later one.
  release('late');
  await sleep(100);
  seen.found = { head: text('history-head'), rows: rowTexts(), clear: !$('history-clear').hidden };
  // Keep my dictations off: saved, nothing listed.
  $('history-keep').click();
  await until(() => calls('settings_set').length === 1);
  await sleep(50);
  seen.off = { list: text('history-list'), head: text('history-head'), days: document.getElementById('history-days').closest('.setting').hidden };
  report('result', { seen, pages: calls('history_page'), sets: calls('settings_set').map((s) => s.prefs.history), errors: __errors });
)JS");
  ASSERT_FALSE(r.contains("crash")) << r;
  const Json& s = r["seen"];
  EXPECT_EQ(s["five"], Json::parse(R"({"search":false,"head":"5 dictations"})"));
  EXPECT_EQ(s["six"], Json::parse(R"({"search":true,"head":"6 dictations"})"));
  ASSERT_EQ(r["pages"].size(), 4u);
  EXPECT_EQ(r["pages"][2], Json::parse(R"({"limit":10,"query":"slides"})")) << "one request for the quick typing";
  EXPECT_EQ(r["pages"][3], Json::parse(R"({"limit":10,"query":"call"})"));
  EXPECT_EQ(s["found"]["head"], "1 found");
  EXPECT_EQ(s["found"]["rows"].size(), 1u);
  EXPECT_NE(s["found"]["rows"][0], "Late answer") << "the late answer to the earlier search lost";
  EXPECT_EQ(s["found"]["clear"], false) << "no Clear history while searching";
  EXPECT_EQ(s["off"], Json::parse(R"({"list":"Nothing is kept. Turn this on to paste a dictation again.","head":"Dictations","days":true})"));
  EXPECT_EQ(r["sets"], Json::parse("[false]"));
  EXPECT_EQ(r["errors"], Json::array());
}

}  // namespace
}  // namespace tolvi::testing
