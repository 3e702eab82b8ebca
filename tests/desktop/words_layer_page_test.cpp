// The words layer's page in WebKitGTK itself, driven the way the native side drives it: each
// message handed to window.brovFx, what the page then draws read from its document.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>

#include "harness.h"

namespace tolvi::testing {
namespace {

const char* kScenario = R"JS((async () => {
  const report = (name, value) => window.__TOLVI__.invoke('report', { name, value });
  const until = (f, ms = 8000) => new Promise((done, fail) => {
    const t0 = performance.now();
    const look = () => f() ? done() : performance.now() - t0 > ms ? fail(new Error('waited in vain for ' + f)) : setTimeout(look, 20);
    look();
  });
  const root = document.documentElement;
  const fx = (m) => window.brovFx(m);
  const ghost = () => document.querySelector('.ghost:not(.fading)');
  const count = (sel) => document.querySelectorAll(sel).length;
  const row = () => [...ghost().querySelectorAll('.word')].map((w) =>
    (w.classList.contains('gone') ? '-' : '') + w.textContent).filter((w) => w !== '');
  const box = () => { const r = ghost().getBoundingClientRect(); return [r.left, r.top, r.right, r.height]; };
  const gone = async () => { fx({ type: 'ghost', text: '' }); await until(() => count('.ghost, .sticker, .flyer, .trail') === 0); };
  const say = (text, extra = {}) => fx(Object.assign({ type: 'ghost', text, at: [300, 300], from: null, box: null, polished: false }, extra));
  const out = {};

  fx({ type: 'screen', x: 0, y: 0, scale: 1, motion: 'off' });
  say('far away', { at: [5000, 100] });
  say('too high', { at: [100, -1] });
  out.outside = count('.ghost');

  say('<b>bold</b> <img src=x onerror="window.__pwned=1">');
  out.markup = { row: row(), elements: ghost().querySelectorAll('b, img').length };
  await gone();

  fx({ type: 'screen', get x() { throw new Error('broken'); } });
  say('still here');
  out.afterError = row();
  await gone();

  say('the cat sat down');
  say('the hat sat down');
  out.struck = row();
  await until(() => count('.word.gone') === 0);
  out.afterStrike = row();
  await gone();

  fx({ type: 'screen', x: 1280, y: 0, scale: 2, motion: 'off' });
  say('on the right', { at: [1880, 200] });
  out.scaled = box();
  await gone();
  fx({ type: 'screen', x: 0, y: 0, scale: 1, motion: 'off' });

  say('שלום עולם', { at: [20, 300] });
  out.rtlNoRoom = [box()[0], ghost().dir];
  await gone();
  say('שלום עולם', { at: [600, 300] });
  out.rtlRoom = [box()[2], ghost().dir];
  await gone();

  say('one', { from: [640, 760] });
  say('one two three', { from: [640, 760] });
  out.stickers = [count('.sticker'), count('.trail'), count('.word.waiting')];
  fx({ type: 'fly', text: 'typed', from: [640, 760], to: [300, 300] });
  fx({ type: 'fly', text: 'never', from: [640, 760], to: [3000, 300] });
  out.flyers = [...document.querySelectorAll('.flyer')].map((f) => f.textContent);
  fx({ type: 'ghost-awaiting', on: true });
  out.awaiting = ghost().classList.contains('awaiting');
  say('one two three four');
  out.awaitingAfter = ghost().classList.contains('awaiting');
  await until(() => count('.sticker, .flyer, .trail, .word.waiting') === 0);
  out.landed = row();
  await gone();

  fx({ type: 'screen', x: 0, y: 0, scale: 1, motion: 'on' });
  out.stillOn = root.classList.contains('still');
  say('one', { from: [640, 760] });
  say('one two three', { from: [640, 760] });
  fx({ type: 'fly', text: 'typed', from: [640, 760], to: [300, 300] });
  out.stillMoving = count('.sticker, .flyer, .trail, .word.new');
  fx({ type: 'ghost', text: '' });
  out.stillCleared = count('.ghost');

  fx({ type: 'screen', x: 0, y: 0, scale: 1, motion: 'system' });
  out.systemBefore = root.classList.contains('still');
  await report('flip', true);
  // The next message finds the desktop's new preference.
  await until(() => (fx({ type: 'ghost-awaiting', on: true }), root.classList.contains('still')));
  out.systemAfter = root.classList.contains('still');
  out.unknown = (fx({ type: 'nothing' }), fx(null), 'ok');
  out.pwned = window.__pwned === 1;
  report('result', out);
})().catch((e) => window.__TOLVI__.invoke('report', { name: 'result', value: { crash: String(e) + ' ' + document.body.innerHTML.slice(0, 2000) } })))JS";

TEST(WordsLayerPage, DrawsWhatEachMessageSaysAndKeepsGoing) {
  Harness h;
  // Each fade is waited for as it ends; a loaded machine paints them slowly.
  h.limit = std::chrono::seconds(90);
  h.load_web_folder();
  bool flipped = false;
  h.done = [&](Harness& x) {
    if (x.reports.contains("flip") && !flipped) {
      flipped = true;
      // The desktop asks for less motion.
      g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    }
    return x.reports.contains("result");
  };
  h.start = [](shell::App& app) {
    shell::WindowOptions o = window("dictation-fx", "fx.html");
    o.width = 1280;
    o.height = 800;
    o.on_page_load = [&app](bool started) {
      if (!started) app.eval("dictation-fx", kScenario);
    };
    ASSERT_TRUE(app.create_window(o));
  };
  ASSERT_EQ(h.run(), 0);
  const Json r = h.reports["result"];
  ASSERT_FALSE(r.contains("crash")) << r;
  EXPECT_EQ(r["outside"], 0);
  EXPECT_EQ(r["markup"], Json::parse(R"({"row":["<b>bold</b>","<img","src=x",
      "onerror=\"window.__pwned=1\">"],"elements":0})"));
  EXPECT_EQ(r["pwned"], false);
  EXPECT_EQ(r["afterError"], Json::parse(R"(["still","here"])"));
  // A word that changed is struck where it stood, the new one beside it; then it goes.
  EXPECT_EQ(r["struck"], Json::parse(R"(["the","-cat","hat","sat","down"])"));
  EXPECT_EQ(r["afterStrike"], Json::parse(R"(["the","hat","sat","down"])"));
  // (1880 - 1280) / 2 = 300 and 200 / 2 = 100: the plate's left edge 1 px right, its top 11 above.
  EXPECT_EQ(r["scaled"][0], 301);
  EXPECT_EQ(r["scaled"][1], 89);
  EXPECT_EQ(r["scaled"][3], 22);
  // Right-to-left text hangs left of the point when there is room, else sits right of it.
  EXPECT_EQ(r["rtlNoRoom"], Json::parse(R"([21, "rtl"])"));
  EXPECT_EQ(r["rtlRoom"], Json::parse(R"([599, "rtl"])"));
  // Two new words ("one" and "two") fly in as stickers with three dots each and wait faint.
  EXPECT_EQ(r["stickers"], Json::parse("[2, 6, 2]"));
  EXPECT_EQ(r["flyers"], Json::parse(R"(["typed"])"));
  EXPECT_EQ(r["awaiting"], true);
  EXPECT_EQ(r["awaitingAfter"], false);
  EXPECT_EQ(r["landed"], Json::parse(R"(["one","two","three","four"])"));
  EXPECT_EQ(r["stillOn"], true);
  EXPECT_EQ(r["stillMoving"], 0);
  EXPECT_EQ(r["stillCleared"], 0);
  EXPECT_EQ(r["systemBefore"], false);
  EXPECT_EQ(r["systemAfter"], true);
  EXPECT_EQ(r["unknown"], "ok");
}

// While a replaced word is struck and fades, read at every frame: wherever its letters are still
// to be seen, they lie clear of the letters of the word that replaced it. The page's clock is
// driven: every animation is held at the change and moved on 4 ms at a time to the end of the
// last one, so each frame is looked at however few a busy machine would paint.
const char* kStrikeScenario = R"JS((async () => {
  const report = (name, value) => window.__TOLVI__.invoke('report', { name, value });
  const until = (f, ms) => new Promise((done, fail) => {
    const t0 = performance.now();
    const look = () => f() ? done() : performance.now() - t0 > ms ? fail(new Error('waited in vain for ' + f)) : setTimeout(look, 20);
    look();
  });
  const fx = (m) => window.brovFx(m);
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const say = (text, polished = false) => fx({ type: 'ghost', text, at: [300, 300], from: null, box: null, polished });
  const ink = (el) => { const r = document.createRange(); r.selectNodeContents(el); return r.getBoundingClientRect(); };
  const out = [];
  fx({ type: 'screen', x: 0, y: 0, scale: 1, motion: 'off' });
  for (const [before, after, polished] of [['heard 250 and', 'heard 2502 and', false], ['the cat sat down', 'the hat sat down', false],
    ['we ship it now', 'we shipped it now', true], ['שלום עולם יפה', 'שלום עולמות יפה', false]]) {
    say(before);
    await frame();
    say(after, polished);
    const old = document.querySelector('.ghost:not(.fading) .word.gone, .ghost:not(.fading) .word.dissolving');
    const word = after.split(' ')[1];
    const neu = [...document.querySelectorAll('.ghost:not(.fading) .word')].find((w) => w.textContent === word && w !== old);
    const seen = { case: after, struck: !!old, frames: 0, over: [] };
    // Held in this task, before any timer of the page's can run.
    const runs = document.getAnimations().map((a) => { a.pause(); return [a, a.currentTime || 0]; });
    const end = Math.max(0, ...runs.map(([a, at]) => a.effect.getComputedTiming().endTime - at).filter(isFinite));
    for (let t = 0; old && old.isConnected && t <= end + 4; t += 4) {
      for (const [a, at] of runs) a.currentTime = at + t;
      const opacity = parseFloat(getComputedStyle(old).opacity);
      const a = ink(old), b = ink(neu);
      seen.frames++;
      if (opacity > 0.01 && a.left < b.right - 0.5 && a.right > b.left + 0.5 && a.width > 0.5)
        seen.over.push([t, opacity, Math.round(a.left), Math.round(a.right), Math.round(b.left), Math.round(b.right)]);
    }
    if (old) await until(() => !old.isConnected, 8000).catch(() => {});
    seen.taken = !!old && !old.isConnected;
    out.push(seen);
    fx({ type: 'ghost', text: '' });
    await new Promise((r) => setTimeout(r, 400));
  }
  report('result', out);
})().catch((e) => window.__TOLVI__.invoke('report', { name: 'result', value: { crash: String(e) } })))JS";

TEST(WordsLayerPage, AStruckWordNeverLiesOverTheWordThatReplacedIt) {
  Harness h;
  h.load_web_folder();
  // A web view's start alone can take half a minute on a busy machine.
  h.limit = std::chrono::seconds(90);
  h.done = [](Harness& x) { return x.reports.contains("result"); };
  h.start = [](shell::App& app) {
    shell::WindowOptions o = window("dictation-fx", "fx.html");
    o.width = 1280;
    o.height = 800;
    o.on_page_load = [&app](bool started) {
      if (!started) app.eval("dictation-fx", kStrikeScenario);
    };
    ASSERT_TRUE(app.create_window(o));
  };
  ASSERT_EQ(h.run(), 0);
  const Json r = h.reports["result"];
  ASSERT_TRUE(r.is_array()) << r;
  ASSERT_EQ(r.size(), 4u) << r;
  for (const Json& seen : r) {
    SCOPED_TRACE(seen["case"].get<std::string>());
    EXPECT_TRUE(seen["struck"].get<bool>()) << seen;
    EXPECT_TRUE(seen["taken"].get<bool>()) << "the old word is taken out once it has gone";
    EXPECT_GT(seen["frames"].get<int>(), 3) << seen;
    EXPECT_EQ(seen["over"], Json::array()) << "frames (ms, opacity, old word's ink, new word's ink)";
  }
}

}  // namespace
}  // namespace tolvi::testing
