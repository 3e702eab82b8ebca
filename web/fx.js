// The words layer's page: window.brovFx takes one message of the native side at a time ("screen",
// "ghost", "ghost-awaiting", "fly", "hide") and hands it to the ghost's drawing (fx-ghost.js). A
// message that fails is logged and the page goes on with the next. The page calls the native side
// only to say it has painted itself empty before its window hides ("fx_empty"). Node loads this
// file for its pure pieces; it then starts nothing.
(function (root, factory) {
  'use strict';
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else if (root && root.document) api.startPage(root);
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const MOTIONS = ['on', 'off', 'system'];

  // Whether the page stands still: "on" asks for reduced motion, "off" for full motion, and
  // "system" follows the desktop's preference.
  function isStill(motion, systemReduced) {
    if (motion === 'on') return true;
    if (motion === 'off') return false;
    return !!systemReduced;
  }

  // The covered monitor from a "screen" message: its corner and scale (a missing, zero or
  // unusable scale counts as 1), and the motion setting (missing: "system").
  function readScreen(msg) {
    const number = (v, d) => (typeof v === 'number' && isFinite(v) ? v : d);
    const scale = number(msg.scale, 1);
    return {
      screen: { x: number(msg.x, 0), y: number(msg.y, 0), scale: scale > 0 ? scale : 1 },
      motion: MOTIONS.includes(msg.motion) ? msg.motion : 'system',
    };
  }

  // Hands each message to the handler of its type; other types are ignored, and a handler's
  // error is logged with the tag "[fx]" without stopping the page.
  function createDispatcher(handlers, log) {
    return function brovFx(msg) {
      try {
        const type = msg && typeof msg === 'object' ? msg.type : undefined;
        if (typeof type !== 'string' || !Object.prototype.hasOwnProperty.call(handlers, type)) return;
        handlers[type](msg);
      } catch (e) {
        try { log('[fx]', e); } catch (ignored) { /* nothing left to tell */ }
      }
    };
  }

  function startPage(win) {
    const doc = win.document;
    const rootEl = doc.documentElement;
    const media = (q) => (win.matchMedia ? win.matchMedia(q) : null);
    const REDUCED = '(prefers-reduced-motion: reduce)';
    const DARK = '(prefers-color-scheme: dark)';
    // A list kept from earlier may still hold its answer of then: each reading asks afresh.
    const prefers = (q) => { const m = media(q); return !!(m && m.matches); };
    let screen = { x: 0, y: 0, scale: win.devicePixelRatio || 1 };
    let motion = 'system';
    const still = () => isStill(motion, prefers(REDUCED));
    const applyStill = () => rootEl.classList.toggle('still', still());
    const applyTheme = () => rootEl.classList.toggle('dark', prefers(DARK));
    applyStill();
    applyTheme();
    const follow = (query, fn) => {
      if (query && query.addEventListener) query.addEventListener('change', fn);
      else if (query && query.addListener) query.addListener(fn);
    };
    const lists = [media(REDUCED), media(DARK)];
    follow(lists[0], applyStill);
    follow(lists[1], applyTheme);
    doc.addEventListener('contextmenu', (e) => e.preventDefault());

    const start = () => {
      const ghost = win.BrovFxGhost.createGhost(doc, {
        now: () => win.performance.now(),
        later: (fn, ms) => win.setTimeout(fn, ms),
        cancel: (id) => win.clearTimeout(id),
        frame: (fn) => win.requestAnimationFrame(() => fn()),
        still,
        size: () => [win.innerWidth, win.innerHeight],
        screen: () => screen,
      });
      // The window is about to hide: once the ghost has faded and nothing else is drawn, the
      // stage is emptied and the native side hears of it two frames later (a frame with nothing
      // on it has been painted then), so the window hides showing nothing. A hidden window shows
      // its last frame again when it is shown, before the page can paint a new one.
      let hiding = null;
      const hide = (msg) => {
        if (hiding !== null) win.clearTimeout(hiding);
        const id = msg.id;
        ghost.clear();
        hiding = win.setTimeout(() => {
          hiding = null;
          if (ghost.plate) return;
          ghost.reset();
          win.requestAnimationFrame(() => win.requestAnimationFrame(() => {
            if (ghost.plate || !win.__TOLVI__) return;
            win.__TOLVI__.invoke('fx_empty', { id }).catch(() => {});
          }));
        }, still() ? 0 : win.BrovFxGhost.FADE_OUT_MS + 40);
      };
      const dispatch = createDispatcher({
        screen(msg) {
          ({ screen, motion } = readScreen(msg));
          applyStill();
        },
        ghost(msg) { ghost.ghost(msg); },
        'ghost-awaiting'(msg) { ghost.awaiting(msg.on === true); },
        fly(msg) { ghost.fly(msg); },
        hide,
      }, (tag, e) => win.console.error(tag, e && e.stack ? e.stack : String(e)));
      // A page with nothing to draw may hear of a changed preference only at its next drawing:
      // each message reads them afresh.
      win.brovFx = (msg) => {
        applyTheme();
        applyStill();
        dispatch(msg);
      };
    };
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
    else start();
  }

  return { isStill, readScreen, createDispatcher, startPage };
});
