// The settings page in WebKitGTK, driven as a user drives it, with a recording stand-in for the
// program (settings_page.h): the sections and their keys, each control's save, a refused save,
// the account card's reads, the window top, the theme, and outside text kept as text.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <regex>

#include "settings_page.h"
// Xlib's macros last.
#include "desktop/screen.h"

namespace tolvi::testing {
namespace {

// Waits until the page has drawn its state and the account.
constexpr const char* kLoaded =
    "await until(() => !document.body.classList.contains('not-loaded') && "
    "document.querySelector('#account:not(.loading) .avatar'));\n";

TEST(SettingsPage, ShowsTheSectionItIsAskedForAndMovesWithTheKeys) {
  const Json r = run_settings_page("settings.html#keys", loading_answers(), std::string(kLoaded) + R"JS(
  const seen = [];
  const look = (how) => {
    const selected = [...document.querySelectorAll('[role="tab"][aria-selected="true"]')];
    const shown = [...document.querySelectorAll('[role="tabpanel"]')].filter((p) => !p.hidden);
    const inTabOrder = [...document.querySelectorAll('[role="tab"]')].filter((t) => t.tabIndex === 0);
    seen.push({ how, tab: selected.map((t) => t.dataset.section).join(','),
      panels: shown.map((p) => p.id).join(','), order: inTabOrder.map((t) => t.dataset.section).join(','),
      heading: text('heading'), lede: text('lede'), focus: document.activeElement.dataset.section || null,
      top: document.getElementById('pane').scrollTop });
  };
  look('start');
  const tab = (id) => document.getElementById('tab-' + id);
  tab('keys').focus();
  press(tab('keys'), 'ArrowDown'); look('down');
  press(document.activeElement, 'ArrowUp'); press(document.activeElement, 'ArrowLeft'); look('up, left');
  press(document.activeElement, 'End'); look('end');
  press(document.activeElement, 'ArrowRight'); look('wraps');
  press(document.activeElement, 'Enter'); look('enter does nothing');
  document.getElementById('pane').scrollTop = 200;
  tab('appearance').click(); look('click');
  location.hash = '#dictionary';
  await until(() => text('heading') === 'Dictionary'); look('fragment');
  location.hash = '#nothing-here';
  await until(() => text('heading') === 'Home'); look('unknown fragment');
  brovSettingsShow('about'); look('hook');
  brovSettingsShow('Keys'); look('hook, unknown');
  document.getElementById('usage').click(); look('usage meter');
  report('result', { seen, errors: __errors });
)JS");
  ASSERT_FALSE(r.contains("crash")) << r;
  struct Want {
    std::string section, heading, lede;
  };
  const std::vector<Want> want = {
      {"keys", "Keys", "The keys you hold to dictate."},
      {"dictation", "Dictation", "How Tolvi hears you and writes your words."},
      {"general", "General", "Your account and how Tolvi starts."},
      {"about", "About", "Version, updates and links."},
      {"home", "Home", "What your voice saved you this week."},
      {"home", "Home", "What your voice saved you this week."},
      {"appearance", "Appearance", "How Tolvi looks and sounds."},
      {"dictionary", "Dictionary", "Names and terms you say often, spelled your way."},
      {"home", "Home", "What your voice saved you this week."},
      {"about", "About", "Version, updates and links."},
      {"home", "Home", "What your voice saved you this week."},
      {"general", "General", "Your account and how Tolvi starts."},
  };
  const Json& seen = r["seen"];
  ASSERT_EQ(seen.size(), want.size()) << r;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(seen[i]["how"].get<std::string>());
    EXPECT_EQ(seen[i]["tab"], want[i].section);
    EXPECT_EQ(seen[i]["panels"], "panel-" + want[i].section);
    EXPECT_EQ(seen[i]["order"], want[i].section) << "only the shown tab is in the tab order";
    EXPECT_EQ(seen[i]["heading"], want[i].heading);
    EXPECT_EQ(seen[i]["lede"], want[i].lede);
    EXPECT_EQ(seen[i]["top"], 0);
  }
  // The keys move the focus with the section.
  EXPECT_EQ(seen[1]["focus"], "dictation");
  EXPECT_EQ(seen[4]["focus"], "home");
  EXPECT_EQ(r["errors"], Json::array());
}

// Each control saves the whole copy through settings_set, and the saves that touch the pill ask
// it for a preview (sound only while sounds are on).
TEST(SettingsPage, EveryControlSavesTheWholeCopyAndPreviewsThePill) {
  Json answers = loading_answers();
  Json cloud = {{"language", nullptr}, {"polish", false}, {"removeFillers", false}, {"vocabulary", {"Tolvi"}}};
  Json with_fillers = cloud;
  with_fillers["removeFillers"] = true;
  answers["settings_words_set"] = Json::array({{{"ok", cloud}}, {{"ok", with_fillers}}});
  const Json r = run_settings_page("settings.html#dictation", answers, std::string(kLoaded) + R"JS(
  await until(() => !document.getElementById('fillers').disabled);
  const steps = [];
  const sets = () => calls('settings_set').length;
  const step = async (name, act, more = 0) => {
    const before = __calls.length, saves = sets();
    act();
    await until(() => sets() > saves);
    await sleep(60 + more);
    steps.push({ name, calls: __calls.slice(before).filter((c) => c.cmd !== 'window.isMaximized') });
  };
  const $ = (id) => document.getElementById(id);
  const change = (id, value) => { $(id).value = value; $(id).dispatchEvent(new Event('change', { bubbles: true })); };
  const radio = (group, value) => $(group).querySelector(`[data-value="${value}"]`).click();
  await step('language', () => change('language', 'pt-BR'));
  await step('automatic', () => change('language', ''));
  await step('microphone', () => change('microphone', 'USB mic'));
  await step('polish', () => $('polish').click(), 100);
  const fillersBefore = __calls.length;
  $('fillers').click();
  await until(() => calls('settings_words_set').length === 2);
  steps.push({ name: 'fillers', calls: __calls.slice(fillersBefore) });
  await step('sounds off', () => $('sounds').click());
  await step('sounds on', () => $('sounds').click());
  await step('volume', () => { $('volume').value = '35'; $('volume').dispatchEvent(new Event('input')); change('volume', '35'); });
  await step('pill top', () => radio('pill-place', 'top'));
  await step('resting pill', () => $('resting').click());
  await step('words', () => $('preview').click());
  await step('motion', () => radio('motion', 'on'));
  // The program answers a save by reading the state again: the page draws what it kept.
  brovSettingsChanged();
  await until(() => calls('settings_state').length === 2);
  await sleep(100);
  report('result', {
    steps,
    shown: { language: $('language').value, microphone: $('microphone').value,
      polish: $('polish').getAttribute('aria-checked'), fillers: $('fillers').getAttribute('aria-checked'),
      sounds: $('sounds').getAttribute('aria-checked'), volume: $('volume').value, volumeText: text('volume-value'),
      top: $('pill-place').querySelector('[aria-checked="true"]').dataset.value,
      resting: $('resting').getAttribute('aria-checked'), preview: $('preview').getAttribute('aria-checked'),
      motion: $('motion').querySelector('[aria-checked="true"]').dataset.value, motionLine: text('motion-desc') },
    note: text('note'), errors: __errors });
)JS");
  ASSERT_FALSE(r.contains("crash")) << r;
  Json prefs = settings_state_answer()["prefs"];
  // What each step sends, in order: the whole copy after the change, then any pill preview.
  struct Want {
    std::string name;
    Json change;
    std::vector<std::string> previews;
  };
  const std::vector<Want> want = {
      {"language", {{"language", "pt-BR"}}, {}},
      {"automatic", {{"language", nullptr}}, {}},
      {"microphone", {{"microphone", "USB mic"}}, {}},
      {"polish", {{"polish", false}}, {}},
      {"sounds off", {{"sounds", false}}, {}},
      {"sounds on", {{"sounds", true}}, {"sound"}},
      {"volume", {{"volume", 35}}, {"sound"}},
      {"pill top", {{"pillTop", true}}, {"position"}},
      {"resting pill", {{"restingPill", false}}, {}},
      {"words", {{"preview", false}}, {"words"}},
      {"motion", {{"motion", "on"}}, {"motion"}},
  };
  std::map<std::string, Json> steps;
  for (const auto& s : r["steps"]) steps[s["name"]] = s["calls"];
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    prefs.update(w.change);
    const Json& calls = steps[w.name];
    ASSERT_GE(calls.size(), 1u) << r;
    EXPECT_EQ(calls[0]["cmd"], "settings_set");
    EXPECT_EQ(calls[0]["args"], Json({{"prefs", prefs}}));
    std::vector<std::string> previews;
    for (const auto& c : calls)
      if (c["cmd"] == "pill_preview") previews.push_back(c["args"]["kind"]);
    EXPECT_EQ(previews, w.previews) << calls;
  }
  // Polish off is carried to the account's settings too.
  const Json& polish = steps["polish"];
  ASSERT_EQ(polish.size(), 2u) << polish;
  EXPECT_EQ(polish[1]["cmd"], "settings_words_set");
  EXPECT_EQ(polish[1]["args"]["settings"]["polish"], false);
  const Json& fillers = steps["fillers"];
  ASSERT_EQ(fillers.size(), 1u) << fillers;
  EXPECT_EQ(fillers[0]["args"], Json::parse(R"({"settings":{"language":null,"polish":false,
      "removeFillers":true,"vocabulary":["Tolvi"]}})"));

  EXPECT_EQ(r["shown"], Json::parse(R"({"language":"","microphone":"USB mic","polish":"false",
      "fillers":"true","sounds":"true","volume":"35","volumeText":"35%","top":"top","resting":"false",
      "preview":"false","motion":"on","motionLine":"Words fade in place, not fly."})"));
  EXPECT_EQ(r["note"], "");
  EXPECT_EQ(r["errors"], Json::array());
}

// A refused save puts the control back and says why with the page's sentence.
TEST(SettingsPage, ARefusedSaveRestoresTheControlAndSaysWhy) {
  Json answers = loading_answers();
  const std::string long_text(400, 'x');
  answers["settings_set"] = Json::array({{{"err", "No space left on device"}},
                                         {{"err", "Read-only file system!"}},
                                         {{"err", long_text}},
                                         {{"err", "  "}},
                                         {{"err", "Permission denied"}},
                                         {{"ok", nullptr}}});
  answers["pill_preview"] = {{"err", "no pill"}};
  const Json r = run_settings_page("settings.html#appearance", answers, std::string(kLoaded) + R"JS(
  const $ = (id) => document.getElementById(id);
  const seen = [];
  const attempt = async (name, act, read) => {
    const saves = calls('settings_set').length;
    const before = read();
    act();
    const during = read();
    await until(() => calls('settings_set').length > saves);
    await until(() => read() === before || text('note') === '', 3000).catch(() => {});
    await sleep(50);
    seen.push({ name, before, during, after: read(), note: text('note'), bad: $('note').classList.contains('bad') });
  };
  const checked = (id) => () => $(id).getAttribute('aria-checked');
  const radioValue = (id) => () => $(id).querySelector('[aria-checked="true"]').dataset.value;
  await attempt('sounds', () => $('sounds').click(), checked('sounds'));
  await attempt('pill place', () => $('pill-place').querySelector('[data-value="top"]').click(), radioValue('pill-place'));
  await attempt('motion', () => $('motion').querySelector('[data-value="off"]').click(), radioValue('motion'));
  await attempt('words', () => $('preview').click(), checked('preview'));
  brovSettingsShow('dictation');
  await attempt('language', () => { $('language').value = 'de'; $('language').dispatchEvent(new Event('change')); },
      () => $('language').value);
  await attempt('pill place after a refusal', () => { brovSettingsShow('appearance');
    $('pill-place').querySelector('[data-value="top"]').click(); }, radioValue('pill-place'));
  report('result', { seen, errors: __errors });
)JS");
  ASSERT_FALSE(r.contains("crash")) << r;
  struct Want {
    std::string name, before, during, after, note;
  };
  const std::string stopped = "Something on this computer stopped the change.";
  const std::vector<Want> want = {
      {"sounds", "true", "false", "true", "Sounds was not saved. No space left on device. Try again."},
      {"pill place", "bottom", "top", "bottom",
       "Where the pill shows was not saved. Read-only file system! Try again."},
      {"motion", "system", "off", "system", "Reduce motion was not saved. " + stopped + " Try again."},
      {"words", "true", "false", "true", "Show words as you speak was not saved. " + stopped + " Try again."},
      {"language", "", "de", "", "The language was not saved. Permission denied. Try again."},
      // A later save that goes through clears the note; a failed preview says nothing.
      {"pill place after a refusal", "bottom", "top", "top", ""},
  };
  const Json& seen = r["seen"];
  ASSERT_EQ(seen.size(), want.size()) << r;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(seen[i]["before"], want[i].before);
    EXPECT_EQ(seen[i]["during"], want[i].during) << "the control changes at once";
    EXPECT_EQ(seen[i]["after"], want[i].after);
    EXPECT_EQ(seen[i]["note"], want[i].note);
    EXPECT_EQ(seen[i]["bad"], !want[i].note.empty());
  }
  EXPECT_EQ(r["errors"], Json::array());
}

// Outside text (the account, the service's sentences, device names, the user's words) goes into
// the page as text: markup in it makes no element and runs nothing.
TEST(SettingsPage, OutsideTextIsOnlyEverText) {
  const std::string bad = "<img src=x onerror=\"window.__ran=(window.__ran||0)+1\">";
  Json answers = loading_answers();
  Json& account = answers["settings_account"]["ok"];
  account["email"] = bad + "@example.com";
  account["plan"] = bad;
  account["announcement"] = bad;
  account["off"] = bad;
  answers["settings_state"]["ok"]["microphones"] = {bad, "USB " + bad};
  answers["settings_state"]["ok"]["version"] = bad;
  answers["settings_words"]["ok"]["vocabulary"] = {bad};
  answers["settings_set"] = {{"err", bad}};
  answers["settings_open"] = {{"err", bad}};
  answers["settings_autostart"] = {{"err", bad}};
  answers["settings_check_update"] = {{"ok", bad}};
  answers["settings_words_set"] = {{"err", bad}};
  const Json r = run_settings_page("settings.html#general", answers, std::string(kLoaded) + R"JS(
  const $ = (id) => document.getElementById(id);
  const notes = {};
  const noteAfter = async (name, act, id = 'note') => {
    $(id).textContent = '';
    act();
    await until(() => text(id) !== '' && text(id) !== 'Checking for updates');
    notes[name] = text(id);
  };
  await noteAfter('autostart', () => $('autostart').click());
  await noteAfter('link', () => document.querySelector('[data-open="site"]').click());
  await noteAfter('save', () => { brovSettingsShow('appearance'); $('sounds').click(); });
  await noteAfter('update', () => { brovSettingsShow('about'); $('update').click(); }, 'update-note');
  await until(() => !$('word').disabled);
  await noteAfter('word', () => { brovSettingsShow('dictionary'); $('word').value = 'Kubernetes';
    $('word-form').requestSubmit(); }, 'word-note');
  await sleep(300);
  const imgs = [...document.images].map((i) => i.getAttribute('src'));
  report('result', {
    notes, imgs, ran: window.__ran || 0,
    card: $('account').textContent, announce: text('announce-text'),
    mics: [...$('microphone').options].map((o) => o.textContent),
    chips: [...$('words').querySelectorAll('.word')].map((w) => w.textContent),
    version: text('version'), errors: __errors });
)JS");
  ASSERT_FALSE(r.contains("crash")) << r;
  EXPECT_EQ(r["ran"], 0) << "nothing from outside ran";
  EXPECT_EQ(r["imgs"], Json::parse(R"(["mark.svg","mark-on-dark.svg","mark.svg","mark-on-dark.svg"])"))
      << "no element was made from outside text";
  EXPECT_NE(r["card"].get<std::string>().find(bad + "@example.com"), std::string::npos) << r["card"];
  EXPECT_NE(r["card"].get<std::string>().find(bad + " plan"), std::string::npos) << r["card"];
  EXPECT_EQ(r["announce"], bad);
  EXPECT_EQ(r["mics"], Json({"System default (" + bad + ")", bad, "USB " + bad}));
  EXPECT_EQ(r["chips"], Json({bad}));
  EXPECT_EQ(r["version"], "Version " + bad);
  EXPECT_EQ(r["notes"]["autostart"], "Start at login was not changed. " + bad + ".");
  EXPECT_EQ(r["notes"]["link"], "That could not be opened. " + bad + ".");
  EXPECT_EQ(r["notes"]["save"], "Sounds was not saved. " + bad + ". Try again.");
  EXPECT_EQ(r["notes"]["update"], bad);
  EXPECT_EQ(r["notes"]["word"], "Your names and terms was not saved. " + bad + ". Try again.");
  EXPECT_EQ(r["errors"], Json::array());
}

// A read that fails says so and leaves the settings undrawn; inside the program a missing bridge
// is such a failure, never the built-in sample account.
TEST(SettingsPage, AFailedReadSaysSoAndAMissingBridgeIsNoSample) {
  const std::string scenario = R"JS(
  await until(() => text('note') !== '');
  await until(() => document.querySelector('#account.failed, #account:not(.loading) .avatar'));
  await sleep(100);
  const $ = (id) => document.getElementById(id);
  report('result', { note: text('note'), bad: $('note').classList.contains('bad'),
    failed: document.body.classList.contains('load-failed'),
    autostartShown: $('autostart').offsetParent !== null, card: $('account').textContent,
    sampleWords: (document.body.textContent.match(/sam@example\.com/g) || []).length,
    errors: __errors });
)JS";
  {
    Json answers = loading_answers();
    answers["hotkeys_view"] = {{"err", "the key file is unreadable"}};
    answers["settings_account"]["ok"]["signedIn"] = false;
    const Json r = run_settings_page("settings.html#general", answers, scenario);
    ASSERT_FALSE(r.contains("crash")) << r;
    EXPECT_EQ(r["note"],
              "Your settings could not be read. the key file is unreadable. Close this window and open "
              "it again from the tray.");
    EXPECT_TRUE(r["bad"]);
    EXPECT_TRUE(r["failed"]);
    EXPECT_FALSE(r["autostartShown"]) << "the sections stay undrawn";
    EXPECT_NE(r["card"].get<std::string>().find("Not signed in"), std::string::npos) << "the account is still read";
    EXPECT_EQ(r["errors"], Json::array());
  }
  {
    // The program's page without its bridge: a frame gets no bridge of its own, so the settings
    // page in a frame of a page of the program has none.
    Harness h;
    h.load_web_folder();
    h.assets["/frame.html"] = page("frame.js", "<iframe id=\"f\" src=\"settings.html#general\"></iframe>");
    h.assets["/frame.js"] = R"JS(
const f = () => document.getElementById('f').contentDocument;
const until = (fn) => new Promise((resolve) => { const tick = () => { try { if (fn()) return resolve(); } catch (e) {}
  setTimeout(tick, 15); }; tick(); });
window.addEventListener('load', async () => {
  await until(() => f().getElementById('note').textContent !== '' && f().querySelector('#account.failed'));
  await new Promise((r) => setTimeout(r, 100));
  const d = f();
  report('result', { note: d.getElementById('note').textContent, card: d.getElementById('account').textContent,
    sampleWords: (d.body.textContent.match(/sam@example\.com/g) || []).length,
    bridge: typeof document.getElementById('f').contentWindow.__TOLVI__ });
});
)JS";
    h.done = [](Harness& x) { return x.reports.contains("result"); };
    h.start = [](shell::App& app) { ASSERT_TRUE(app.create_window(window("main", "frame.html"))); };
    ASSERT_EQ(h.run(), 0);
    const Json& r = h.reports["result"];
    EXPECT_EQ(r["bridge"], "undefined");
    EXPECT_EQ(r["note"],
              "Your settings could not be read. This window is not connected to Tolvi. Close this "
              "window and open it again from the tray.");
    EXPECT_NE(r["card"].get<std::string>().find("Your account could not be loaded."), std::string::npos)
        << r["card"];
    EXPECT_EQ(r["sampleWords"], 0) << "no sample account inside the program";
  }
}

// The account is read with a skeleton the first time; later reads (the window back in front after
// the plan was opened) are quiet and redraw only when the answer changed.
TEST(SettingsPage, TheAccountIsReadQuietlyAfterTheFirstTime) {
  Json answers = loading_answers();
  Json first = signed_in_account();
  Json second = first;
  second["words"]["used"] = 4000;
  answers["settings_account"] = Json::array({{{"ok", first}, {"held", "first read"}},
                                             {{"ok", first}},
                                             {{"ok", second}},
                                             {{"ok", first}}});
  answers["settings_open"] = {{"ok", nullptr}};
  answers["plan_portal"] = {{"err", "The billing page could not be opened"}};
  const Json r = run_settings_page("settings.html#general", answers, R"JS(
  const $ = (id) => document.getElementById(id);
  await until(() => calls('settings_account').length === 1);
  const skeleton = !!document.querySelector('#account.loading[aria-busy="true"]');
  release('first read');
  await until(() => document.querySelector('#account:not(.loading) .avatar'));
  const reads = () => calls('settings_account').length;
  const firstLine = document.querySelector('#account .account-line').textContent;
  const mark = document.querySelector('#account:not(.loading) .avatar');
  // Manage plan opens the web account and asks for a read when the window is back in front.
  [...document.querySelectorAll('#account button')].find((b) => b.textContent === 'Manage plan').click();
  await until(() => calls('settings_open').length === 1);
  window.dispatchEvent(new Event('focus'));
  await until(() => reads() === 2);
  await sleep(100);
  const sameKept = document.querySelector('#account:not(.loading) .avatar') === mark;
  const quietNoSkeleton = !document.querySelector('#account.loading');
  // A focus without a reason to read does nothing.
  window.dispatchEvent(new Event('focus'));
  await sleep(200);
  const noReason = reads() === 2;
  // brovSettingsChanged reads again, quietly: a changed answer is drawn.
  brovSettingsChanged();
  await until(() => reads() === 3);
  await until(() => document.querySelector('#account:not(.loading) .avatar') !== mark);
  const changedLine = document.querySelector('#account .account-line').textContent;
  report('result', { skeleton, firstLine, sameKept, quietNoSkeleton, noReason, changedLine,
    open: calls('settings_open'), errors: __errors });
)JS");
  ASSERT_FALSE(r.contains("crash")) << r;
  EXPECT_TRUE(r["skeleton"]) << "the first read shows a busy skeleton";
  // Digits and days are written in the locale's forms.
  const std::regex line(R"(5.?000 words every week\. Starts again .+\.)");
  EXPECT_TRUE(std::regex_match(r["firstLine"].get<std::string>(), line)) << r["firstLine"];
  EXPECT_TRUE(r["sameKept"]) << "the same answer is not drawn again";
  EXPECT_TRUE(r["quietNoSkeleton"]);
  EXPECT_TRUE(r["noReason"]);
  EXPECT_TRUE(std::regex_match(r["changedLine"].get<std::string>(), line)) << r["changedLine"];
  EXPECT_EQ(r["open"], Json::array({{{"what", "account"}}}));
  EXPECT_EQ(r["errors"], Json::array());
}

// The sidebar's usage meter draws only what the account has: a bar for a weekly limit, none for
// an account without one, and no stray text where the bar would be.
TEST(SettingsPage, TheSidebarMeterHasABarOnlyForALimit) {
  Json unlimited = signed_in_account();
  unlimited["limited"] = false;
  unlimited["plan"] = nullptr;
  unlimited["planId"] = "team";
  unlimited["words"] = {{"used", 1234}};
  const struct {
    const char* name;
    Json account;
    Json parts;
  } cases[] = {
      {"a weekly limit", signed_in_account(),
       Json::parse(R"([["usage-head","1200of 5000 words"],["meter",""],["usage-line bolt","About 22 min saved"]])")},
      {"no weekly limit", unlimited,
       Json::parse(R"([["usage-head","1234words this week"],["usage-line bolt","About 23 min saved"]])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json answers = loading_answers();
    answers["settings_account"] = {{"ok", c.account}};
    const Json r = run_settings_page("settings.html#home", answers, std::string(kLoaded) + R"JS(
  const usage = document.getElementById('usage');
  await until(() => !usage.hidden && usage.querySelector('.usage-line'));
  // Digits are grouped in the locale's way.
  const plain = (t) => t.replace(/(\d)[^\p{L}\d](?=\d{3})/gu, '$1');
  report('result', { parts: [...usage.childNodes].map((n) => [n.className === undefined ? '#text' : n.className, plain(n.textContent)]),
    text: usage.textContent, errors: __errors });
)JS");
    ASSERT_FALSE(r.contains("crash")) << r;
    EXPECT_EQ(r["parts"], c.parts) << r["text"];
    EXPECT_EQ(r["errors"], Json::array());
  }
}

// In the smallest window the account card shows the whole address, wrapped where it must be,
// with the plan's chip beside it or under it, all inside the card.
TEST(SettingsPage, TheAccountCardShowsTheWholeAddressInTheSmallestWindow) {
  int shot = 0;
  for (const char* email : {"tester@example.com", "a.rather.long.address.for.testing@mail.example.org"}) {
    SCOPED_TRACE(email);
    // A picture of each card for a person to look at ($TOLVI_PILL_SHOTS).
    Harness h;
    h.done = [&shot](Harness& x) {
      if (x.reports.contains("shoot") && x.reports.erase("shoot"))
        save_screen("settings-account-smallest-" + std::to_string(++shot));
      return false;
    };
    Json answers = loading_answers();
    Json account = signed_in_account();
    account["email"] = email;
    account["plan"] = "Free";
    account["planId"] = "free";
    account["words"] = {{"used", 9}, {"limit", 2000}, {"period", "week"}, {"resetsAt", nullptr}};
    answers["settings_account"] = {{"ok", account}};
    const Json r = run_settings_page("settings.html#general", answers, std::string(kLoaded) + R"JS(
  await document.fonts.ready;
  await sleep(100);
  const card = document.getElementById('account').getBoundingClientRect();
  const name = document.querySelector('#account .account-name');
  const chip = document.querySelector('#account .chip');
  const inside = (r) => r.left >= card.left - 0.5 && r.right <= card.right + 0.5 && r.top >= card.top - 0.5 &&
    r.bottom <= card.bottom + 0.5;
  const n = name.getBoundingClientRect();
  // The chip never covers the address.
  const c = chip.getBoundingClientRect();
  const apart = c.left >= n.right - 0.5 || c.top >= n.bottom - 0.5;
  // The screen shows the page a moment after it has drawn.
  await sleep(1500);
  await report('shoot', true);
  report('result', { text: name.textContent, cut: name.scrollWidth > name.clientWidth + 0.5,
    ellipsis: getComputedStyle(name).textOverflow, nameInside: inside(n), chipInside: inside(c), apart,
    window: [innerWidth, innerHeight], errors: __errors });
)JS", &h, std::make_pair(752, 460));
    ASSERT_FALSE(r.contains("crash")) << r;
    EXPECT_EQ(r["window"], Json::parse("[752, 460]"));
    EXPECT_EQ(r["text"], email);
    EXPECT_EQ(r["cut"], false) << r;
    EXPECT_NE(r["ellipsis"], "ellipsis");
    EXPECT_EQ(r["nameInside"], true) << r;
    EXPECT_EQ(r["chipInside"], true) << r;
    EXPECT_EQ(r["apart"], true) << r;
    EXPECT_EQ(r["errors"], Json::array());
  }
}

// The window top: the three buttons, the drag strip, the maximised state; and the theme.
TEST(SettingsPage, WindowTopAndTheme) {
  Json answers = loading_answers();
  answers["window.isMaximized"] = Json::array({{{"ok", false}}, {{"ok", true}}, {{"ok", false}},
                                               {{"ok", true}}});
  const Json r = run_settings_page("settings.html?theme=dark#appearance", answers, std::string(kLoaded) + R"JS(
  const $ = (id) => document.getElementById(id);
  const root = document.documentElement;
  const label = () => $('w-max').getAttribute('aria-label');
  const asked = () => calls('window.isMaximized').length;
  const out = { startDark: root.classList.contains('dark'), startLabel: label() };
  $('w-max').click();
  await until(() => asked() === 2 && label() === 'Restore down');
  out.afterToggle = label();
  const top = $('top');
  top.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 1 }));
  top.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 2 }));
  top.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 2, detail: 1 }));
  await until(() => asked() === 3);
  window.dispatchEvent(new Event('resize'));
  window.dispatchEvent(new Event('resize'));
  await until(() => asked() === 4);
  await sleep(150);
  out.afterResize = label();
  out.resizeAsks = asked();
  $('w-min').click();
  $('w-close').click();
  await sleep(50);
  out.window = __calls.filter((c) => c.cmd.startsWith('window.')).map((c) => c.cmd);
  // Picking a theme keeps it, changes colours with a transition, and tells nothing else.
  const radio = (v) => $('theme').querySelector(`[data-value="${v}"]`);
  out.checked = $('theme').querySelector('[aria-checked="true"]').dataset.value;
  radio('light').click();
  out.light = { dark: root.classList.contains('dark'), theming: root.classList.contains('theming'),
    stored: localStorage.getItem('tolvi.theme') };
  await until(() => !root.classList.contains('theming'));
  radio('light').focus();
  press(radio('light'), 'ArrowRight');
  out.arrow = { checked: $('theme').querySelector('[aria-checked="true"]').dataset.value,
    focus: document.activeElement.dataset.value, dark: root.classList.contains('dark'),
    stored: localStorage.getItem('tolvi.theme') };
  await until(() => !root.classList.contains('theming'));
  await sleep(400);
  out.ground = getComputedStyle(document.body).backgroundColor;
  out.errors = __errors;
  report('result', out);
)JS");
  ASSERT_FALSE(r.contains("crash")) << r;
  EXPECT_TRUE(r["startDark"]);
  EXPECT_EQ(r["startLabel"], "Maximise");
  EXPECT_EQ(r["afterToggle"], "Restore down");
  EXPECT_EQ(r["afterResize"], "Restore down");
  EXPECT_EQ(r["resizeAsks"], 4) << "two quick resizes ask once";
  EXPECT_EQ(r["window"], Json::parse(R"(["window.isMaximized","window.toggleMaximize",
      "window.isMaximized","window.startDragging","window.toggleMaximize","window.isMaximized",
      "window.isMaximized","window.minimize","window.close"])"));
  EXPECT_EQ(r["checked"], "dark");
  EXPECT_EQ(r["light"], Json::parse(R"({"dark":false,"theming":true,"stored":"light"})"));
  EXPECT_EQ(r["arrow"], Json::parse(R"({"checked":"dark","focus":"dark","dark":true,"stored":"dark"})"));
  EXPECT_EQ(r["ground"], "rgb(20, 18, 14)");
  EXPECT_EQ(r["errors"], Json::array());
}

// The dictionary: adding trims and refuses a word it has, removing saves the list without it,
// and the note line clears itself.
TEST(SettingsPage, TheDictionaryAddsAndRemovesWords) {
  Json answers = loading_answers();
  answers["settings_words_set"] = Json::array({{{"ok", {{"vocabulary", {"Tolvi", "Kubernetes"}}}}},
                                               {{"ok", {{"vocabulary", {"Kubernetes"}}}}}});
  const Json r = run_settings_page("settings.html#dictionary", answers, R"JS(
  const $ = (id) => document.getElementById(id);
  await until(() => !$('word').disabled);
  const chips = () => [...$('words').querySelectorAll('.word')].map((w) => w.textContent);
  const add = (word) => { $('word').focus(); $('word').value = word; $('word-form').requestSubmit(); };
  add('  TOLVI ');
  const duplicate = { note: text('word-note'), sent: calls('settings_words_set').length };
  add('   ');
  add(' Kubernetes ');
  await until(() => text('word-note') === 'Saved');
  const added = { chips: chips(), input: $('word').value, focus: document.activeElement.id,
    sent: calls('settings_words_set')[0] };
  await until(() => text('word-note') === '', 6000);
  $('words').querySelector('.chip-remove').click();
  await until(() => chips().length === 1);
  const removeLabel = $('words').querySelector('.chip-remove').getAttribute('aria-label');
  report('result', { duplicate, added, removed: calls('settings_words_set')[1], chips: chips(),
    removeLabel, errors: __errors });
)JS");
  ASSERT_FALSE(r.contains("crash")) << r;
  EXPECT_EQ(r["duplicate"], Json::parse(R"({"note":"That one is already here.","sent":0})"));
  EXPECT_EQ(r["added"]["chips"], Json({"Tolvi", "Kubernetes"}));
  EXPECT_EQ(r["added"]["input"], "");
  EXPECT_EQ(r["added"]["focus"], "word");
  EXPECT_EQ(r["added"]["sent"]["settings"]["vocabulary"], Json({"Tolvi", "Kubernetes"}));
  EXPECT_EQ(r["removed"]["settings"]["vocabulary"], Json({"Kubernetes"}));
  EXPECT_EQ(r["chips"], Json({"Kubernetes"}));
  EXPECT_EQ(r["removeLabel"], "Remove Kubernetes");
  EXPECT_EQ(r["errors"], Json::array());
}

// The buttons that call the program: sign in and its waiting state, the plan action with its
// "Opening…" pause, start at login, the update check and the links.
TEST(SettingsPage, ButtonsCallTheirCommandsAndShowTheAnswer) {
  Json answers = loading_answers();
  Json signed_out = signed_in_account();
  signed_out["signedIn"] = false;
  Json free = signed_in_account();
  free["plan"] = "Free";
  free["planId"] = "free";
  answers["settings_account"] = Json::array({{{"ok", signed_out}}, {{"ok", free}}});
  answers["settings_sign_in"] = {{"ok", nullptr}, {"ms", 50}};
  answers["plan_checkout"] = {{"err", "The checkout could not be opened"}};
  answers["settings_autostart"] = Json::array({{{"ok", false}}, {{"err", "no autostart folder"}}});
  answers["settings_check_update"] = Json::array(
      {{{"ok", "You have the latest version."}},
       {{"err", "Could not check for updates. The update server did not answer."}},
       {{"err", "Command settings_check_update not found"}}});
  answers["settings_open"] = Json::array({{{"ok", nullptr}}, {{"err", "xdg-open could not be started: gone"}}});
  const Json r = run_settings_page("settings.html#general", answers, R"JS(
  const $ = (id) => document.getElementById(id);
  const out = {};
  const button = (label) => [...document.querySelectorAll('#account button')].find((b) => b.textContent === label);
  await until(() => button('Sign in'));
  button('Sign in').click();
  out.waiting = [...document.querySelectorAll('#account button')].map((b) => [b.textContent, b.disabled]);
  await until(() => calls('settings_sign_in').length === 1);
  // The program reads the settings again after the sign-in: the account comes back signed in.
  brovSettingsChanged();
  await until(() => button('Upgrade'));
  // The account's dictation settings are read again for the account now signed in.
  await until(() => calls('settings_words').length === 2);
  const upgrade = button('Upgrade');
  const clicked = Date.now();
  upgrade.click();
  out.opening = [upgrade.textContent, upgrade.disabled];
  await until(() => text('note') !== '');
  out.checkoutNote = text('note');
  await until(() => !upgrade.disabled, 5000);
  out.restoredAfter = Date.now() - clicked;
  out.restored = upgrade.textContent;
  out.checkout = calls('plan_checkout');
  $('autostart').click();
  await until(() => calls('settings_autostart').length === 1 && $('autostart').getAttribute('aria-checked') === 'false');
  out.autostartNote = text('note');
  $('autostart').click();
  await until(() => text('note').startsWith('Start at login'));
  out.autostartFail = [text('note'), $('autostart').getAttribute('aria-checked')];
  out.autostart = calls('settings_autostart');
  brovSettingsShow('about');
  const check = async () => {
    $('update').click();
    const during = [$('update').textContent, $('update').disabled];
    await until(() => !$('update').disabled);
    return [during, text('update-note'), $('update-note').classList.contains('bad')];
  };
  out.updates = [await check(), await check(), await check()];
  document.querySelector('[data-open="privacy"]').click();
  await until(() => calls('settings_open').length === 1);
  document.querySelector('[data-open="contact"]').click();
  await until(() => text('note').startsWith('That could not'));
  out.linkFail = text('note');
  out.open = calls('settings_open');
  out.errors = __errors;
  report('result', out);
)JS");
  ASSERT_FALSE(r.contains("crash")) << r;
  EXPECT_EQ(r["waiting"], Json::parse(R"([["Waiting for your browser", true]])"));
  EXPECT_EQ(r["opening"], Json::parse(R"(["Opening…", true])"));
  EXPECT_EQ(r["checkoutNote"], "The checkout could not be opened.");
  EXPECT_GE(r["restoredAfter"].get<int>(), 1500);
  EXPECT_EQ(r["restored"], "Upgrade");
  EXPECT_EQ(r["checkout"], Json::parse(R"([{"plan":"pro"}])"));
  EXPECT_EQ(r["autostartNote"], "") << "a change that went through clears the note";
  EXPECT_EQ(r["autostartFail"], Json::parse(R"(["Start at login was not changed. no autostart folder.","false"])"));
  EXPECT_EQ(r["autostart"], Json::parse(R"([{"on":false},{"on":true}])"));
  EXPECT_EQ(r["updates"], Json::parse(R"([
    [["Checking for updates", true], "You have the latest version.", false],
    [["Checking for updates", true], "Could not check for updates. The update server did not answer.", true],
    [["Checking for updates", true], "Could not check for updates. Command settings_check_update not found.", true]])"));
  EXPECT_EQ(r["linkFail"], "That could not be opened. xdg-open could not be started: gone.");
  EXPECT_EQ(r["open"], Json::parse(R"([{"what":"privacy"},{"what":"contact"}])"));
  EXPECT_EQ(r["errors"], Json::array());
}

// With the theme on "system" the page follows the desktop's dark preference as it changes, and
// while the desktop asks for less motion nothing on the page moves.
TEST(SettingsPage, FollowsTheDesktopsDarkPreferenceAndMotion) {
  // The desktop starts light and animated (GTK's defaults without a settings service).
  Harness h;
  bool flipped = false;
  h.done = [&](Harness& x) {
    if (x.reports.contains("light") && !flipped) {
      flipped = true;
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                   "gtk-enable-animations", FALSE, nullptr);
    }
    return x.reports.contains("result");
  };
  Harness* self = &h;
  const std::string scenario = std::string(kLoaded) + R"JS(
  const $ = (id) => document.getElementById(id);
  const root = document.documentElement;
  const look = () => ({ dark: root.classList.contains('dark'),
    knob: getComputedStyle($('sounds').querySelector('.knob')).transitionDuration,
    motion: text('motion-desc'), menu: { button: !$('sounds').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })),
      field: !$('word').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })) } });
  const light = look();
  await report('light', light);
  await until(() => root.classList.contains('dark'));
  await until(() => text('motion-desc').endsWith('System: on.'));
  report('result', { light, dark: look(), errors: __errors });
)JS";
  const Json r = run_settings_page("settings.html#appearance", loading_answers(), scenario, self);
  ASSERT_FALSE(r.contains("crash")) << r;
  EXPECT_EQ(r["light"], Json::parse(R"({"dark":false,"knob":"0.2s",
      "motion":"Words fade in place, not fly. System: off.","menu":{"button":true,"field":false}})"));
  EXPECT_EQ(r["dark"], Json::parse(R"({"dark":true,"knob":"0s",
      "motion":"Words fade in place, not fly. System: on.","menu":{"button":true,"field":false}})"));
  EXPECT_EQ(r["errors"], Json::array());
}

}  // namespace
}  // namespace tolvi::testing
