// The words layer's drawing: the ghost (the live words as a light plate at the words point), its
// shimmer while the polish is awaited, the stickers that carry new words from the pill into it,
// and the flight of the finished words. Only transform and opacity move. The pure pieces (finding
// new words, aligning two drawings, the arcs, the right-to-left test, the plate's room) are
// exported for node, which loads this file without a document.
(function (root, factory) {
  'use strict';
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else if (root) root.BrovFxGhost = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const PLATE_HEIGHT = 22;
  const PLATE_MIN = 48;
  const PLATE_MAX = 360;
  const EDGE = 8;           // kept free at the page's edge
  const PADDING = 12;       // the plate's padding, both sides together
  const SETTLE_MS = 460;    // a word that settled this recently is drawn as new
  const FADE_OUT_MS = 240;
  const GONE_MS = 700;      // a word that went, without motion, until it is taken out
  const STRUCK_MS = 220;    // a struck word stays readable this long
  const STRUCK_FADE_MS = 280;
  const DISSOLVE_MS = 300;  // fx-dissolve in fx-ghost.css
  const COLLAPSE_MS = 240;
  const WAND_MS = 520;
  const TAIL_AGAIN_MS = 760;
  const STICKER_MS = 380;
  const STICKER_GAP_MS = 70;
  const DOT_GAP_MS = 45;
  const FLY_MS = 280;
  const STICKER_CHARS = 17;

  // ---- pure pieces --------------------------------------------------------------------------------

  function splitWords(text) {
    const t = typeof text === 'string' ? text.trim() : '';
    return t ? t.split(/\s+/u) : [];
  }

  // Which settled words of `next` (all but its last, still-forming word) are new since the drawing
  // of `previous`: their indexes, in order. The settled words just before the last drawing's
  // forming word (up to three) are found again in `next`, searching from its end; without that
  // anchor the word count's growth decides.
  function findNewWords(previous, next) {
    const settled = Math.max(0, next.length - 1);
    let start = -1;
    if (previous.length >= 3) {
      const anchor = previous.slice(Math.max(0, previous.length - 4), previous.length - 1);
      for (let i = next.length - anchor.length; i >= 0 && start < 0; i--) {
        if (anchor.every((w, k) => next[i + k] === w)) start = i + anchor.length;
      }
    }
    if (start < 0) start = settled - Math.max(0, next.length - previous.length);
    const found = [];
    for (let i = Math.max(0, start); i < settled; i++) found.push(i);
    return found;
  }

  // The words of `before` and `after` lined up by their longest common subsequence: a list of
  // steps in the order they stand, each {keep: [i, j]}, {add: j} or {drop: i}. A dropped word
  // stands where it stood; words added at the same place follow it.
  function alignWords(before, after) {
    const n = before.length;
    const m = after.length;
    const lcs = Array.from({ length: n + 1 }, () => new Array(m + 1).fill(0));
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        lcs[i][j] = before[i] === after[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
      }
    }
    const steps = [];
    let i = 0;
    let j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && before[i] === after[j]) steps.push({ keep: [i++, j++] });
      else if (i < n && (j >= m || lcs[i + 1][j] >= lcs[i][j + 1])) steps.push({ drop: i++ });
      else steps.push({ add: j++ });
    }
    return steps;
  }

  // A bowed path from `from` to `to` (page px): frames at t = 0, 1/steps ... 1, each raised by
  // 4t(1 - t) x bow, where bow = min(bowMax, share x distance); the scale shrinks to 1 - 0.45 and
  // the frames are clear at both ends.
  function arcKeyframes(from, to, bowMax = 90, share = 0.18, steps = 8) {
    const bow = Math.min(bowMax, share * Math.hypot(to.x - from.x, to.y - from.y));
    const frames = [];
    for (let k = 0; k <= steps; k++) {
      const t = k / steps;
      frames.push({
        t,
        x: from.x + (to.x - from.x) * t,
        y: from.y + (to.y - from.y) * t - 4 * t * (1 - t) * bow,
        scale: 1 - 0.45 * t,
        opacity: k === 0 || k === steps ? 0 : 1,
      });
    }
    return frames;
  }

  // A sticker's path: the same bow (at most 110 px, a fifth of the distance), growing from 55 %
  // to full size in the first fifth, tilted on the way, shrinking into its word in the last
  // quarter.
  function stickerKeyframes(from, to) {
    const bow = Math.min(110, 0.2 * Math.hypot(to.x - from.x, to.y - from.y));
    return [0, 0.1, 0.2, 0.35, 0.5, 0.65, 0.75, 0.875, 1].map((t) => {
      let scale = 1;
      if (t < 0.2) scale = 0.55 + 0.45 * (t / 0.2);
      else if (t > 0.75) scale = 1 - 0.7 * ((t - 0.75) / 0.25);
      return {
        t,
        x: from.x + (to.x - from.x) * t,
        y: from.y + (to.y - from.y) * t - 4 * t * (1 - t) * bow,
        scale,
        tilt: t >= 1 ? 0 : -7 * Math.sin(Math.PI * Math.min(1, t / 0.75)),
        opacity: t >= 1 ? 0 : 1,
      };
    });
  }

  // Whether a text holds a strong right-to-left letter (Hebrew, Arabic with its presentation
  // forms, Syriac, Thaana, NKo).
  const RTL = /(?=[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}])\p{L}/u;
  function hasRtl(text) {
    return RTL.test(String(text));
  }

  // Where the plate goes for a point on a page of `width`: to the right of the point, or for
  // right-to-left text with at least 48 px on its left, hanging to its left; its widest, the room
  // there less 8 px within 48..360; its top 11 px above the point.
  function plateRoom(x, y, width, rtl) {
    const left = rtl && x - 1 >= PLATE_MIN;
    const room = (left ? x - 1 : width - (x + 1)) - EDGE;
    return {
      side: left ? 'left' : 'right',
      room,
      maxWidth: Math.min(PLATE_MAX, Math.max(PLATE_MIN, room)),
      edge: left ? x - 1 : x + 1,
      top: y - PLATE_HEIGHT / 2,
    };
  }

  // A word as its sticker reads: cut to 17 characters and an ellipsis when longer than 18.
  function stickerText(word) {
    const chars = Array.from(String(word));
    return chars.length > STICKER_CHARS + 1 ? chars.slice(0, STICKER_CHARS).join('') + '\u2026' : chars.join('');
  }

  // A point of the screen (physical px) on the page of the covered monitor; none unless `pair`
  // holds two finite numbers.
  function pagePoint(screen, pair) {
    if (!Array.isArray(pair) || pair.length !== 2) return null;
    const [x, y] = pair;
    if (typeof x !== 'number' || typeof y !== 'number' || !isFinite(x) || !isFinite(y)) return null;
    return { x: (x - screen.x) / screen.scale, y: (y - screen.y) / screen.scale };
  }

  function onPage(p, width, height) {
    return !!p && p.x >= 0 && p.y >= 0 && p.x <= width && p.y <= height;
  }

  // ---- drawing ------------------------------------------------------------------------------------

  // The ghost on a document. env: now(), later(fn, ms), frame(fn), still(), size() -> [w, h],
  // screen() -> {x, y, scale}.
  function createGhost(doc, env) {
    const stage = doc.getElementById('stage') || doc.body;
    let plate = null;        // {el, row, forming, caret, rtl}
    let settled = [];        // [{word, born, el}]
    let lastWords = [];      // the words of the last drawing
    let tailTimer = null;

    const make = (tag, cls, parent) => {
      const el = doc.createElement(tag);
      if (cls) el.className = cls;
      if (parent) parent.appendChild(el);
      return el;
    };
    const animate = (el, frames, options) => (el.animate ? el.animate(frames, options) : null);
    const removeLater = (el, ms) => env.later(() => el.remove(), ms);

    function makePlate(fresh) {
      const el = make('div', 'ghost', stage);
      const row = make('div', 'row', el);
      const forming = make('span', 'word forming', row);
      const caret = make('span', 'caret', row);
      if (fresh && !env.still()) env.frame(() => el.classList.add('shown'));
      else el.classList.add('shown');
      return { el, row, forming, caret, rtl: false };
    }

    function wordElement(word) {
      const el = make('span', 'word');
      el.textContent = word;
      return el;
    }

    // Lets a word condense letter by letter, `delay` ms in.
    function condense(el, word, delay) {
      el.textContent = '';
      Array.from(word).forEach((ch, k) => {
        const letter = make('span', 'letter', el);
        letter.textContent = ch;
        animate(letter, [{ opacity: 0, transform: 'translateY(-3px) scale(1.5)' },
          { opacity: 1, transform: 'none' }], { duration: 220, delay: delay + 14 * k, easing: 'ease-out', fill: 'backwards' });
      });
    }

    // Six motes fly out of a word that dissolves.
    function motes(el) {
      const box = el.getBoundingClientRect();
      const cx = box.left + box.width / 2;
      const cy = box.top + box.height / 2;
      for (let k = 0; k < 6; k++) {
        const mote = make('span', 'mote', stage);
        const angle = (Math.PI * 2 * k) / 6 + 0.4;
        const dx = Math.cos(angle) * (10 + box.width / 3);
        const dy = Math.sin(angle) * 9 - 6;
        mote.style.left = cx + 'px';
        mote.style.top = cy + 'px';
        animate(mote, [{ opacity: 1, transform: 'translate(-50%, -50%) scale(1)' },
          { opacity: 0, transform: `translate(calc(-50% + ${dx}px), calc(-50% + ${dy}px)) scale(0.3)` }],
        { duration: 560, delay: 20 * k, easing: 'cubic-bezier(.2, .7, .3, 1)', fill: 'both' });
        removeLater(mote, 620 + 20 * k);
      }
    }

    // A word that went: struck through and collapsing (or, after a polish, dissolving), then gone.
    function leave(el, polished, still) {
      el.classList.remove('new', 'waiting');
      if (polished && still) {
        el.remove();
        return;
      }
      el.classList.add(polished ? 'dissolving' : 'gone');
      if (polished) motes(el);
      if (still) {
        removeLater(el, GONE_MS);
        return;
      }
      // It fades where it stood, keeping its room, and only once it is invisible does its width
      // go to nothing: while the row closes up its letters would lie over the next word's.
      if (!polished) {
        animate(el, [{ opacity: 0.55 }, { opacity: 0 }],
          { duration: STRUCK_FADE_MS, delay: STRUCK_MS, easing: 'ease-in', fill: 'forwards' });
      }
      const faded = polished ? DISSOLVE_MS : STRUCK_MS + STRUCK_FADE_MS;
      const width = el.getBoundingClientRect().width;
      animate(el, [{ maxWidth: width + 'px', marginInlineEnd: '' }, { maxWidth: '0px', marginInlineEnd: '-4px' }],
        { duration: COLLAPSE_MS, delay: faded, easing: 'ease-in-out', fill: 'forwards' });
      removeLater(el, faded + COLLAPSE_MS + 20);
    }

    // Everything on the stage goes at once, a fading plate and a flight too: nothing of an earlier
    // showing may be drawn with the next one.
    function reset() {
      lastWords = [];
      settled = [];
      plate = null;
      if (tailTimer !== null) env.cancel(tailTimer);
      tailTimer = null;
      stage.replaceChildren();
    }

    function clear() {
      lastWords = [];
      settled = [];
      if (!plate) return;
      const el = plate.el;
      plate = null;
      if (env.still()) {
        el.remove();
        return;
      }
      el.classList.add('fading');
      removeLater(el, FADE_OUT_MS);
    }

    // The row shows its tail, its start fading out, when its words are wider than the plate.
    function fitTail() {
      if (!plate) return;
      const room = parseFloat(plate.el.style.maxWidth) || PLATE_MAX;
      plate.el.classList.toggle('tail', plate.row.scrollWidth > room - PADDING);
    }

    function place(at) {
      const [width] = env.size();
      const spot = plateRoom(at.x, at.y, width, plate.rtl);
      const s = plate.el.style;
      s.maxWidth = spot.maxWidth + 'px';
      s.top = spot.top + 'px';
      if (spot.side === 'left') {
        s.left = '';
        s.right = width - spot.edge + 'px';
      } else {
        s.right = '';
        s.left = spot.edge + 'px';
      }
      plate.el.classList.toggle('hangs-left', spot.side === 'left');
    }

    // The wand's sweep over the changed slots, the plate's glow, and the wand's end at the caret.
    function wand(first, last, still) {
      const el = plate.el;
      const box = el.getBoundingClientRect();
      const a = first.getBoundingClientRect();
      const b = last.getBoundingClientRect();
      const left = Math.min(a.left, b.left) - box.left;
      const right = Math.max(a.right, b.right) - box.left;
      if (still) {
        const glow = make('span', 'under-glow', el);
        glow.style.left = left + 'px';
        glow.style.width = Math.max(8, right - left) + 'px';
        removeLater(glow, 700);
        const star = make('span', 'star still', stage);
        const c = plate.caret.getBoundingClientRect();
        star.style.left = c.left + c.width / 2 + 'px';
        star.style.top = c.top + c.height / 2 + 'px';
        removeLater(star, 700);
        return;
      }
      const sweep = make('span', 'sweep', el);
      sweep.style.left = left + 'px';
      sweep.style.width = Math.max(8, right - left) + 'px';
      const from = plate.rtl ? 'translateX(100%)' : 'translateX(-100%)';
      const to = plate.rtl ? 'translateX(-100%)' : 'translateX(100%)';
      animate(make('span', 'band', sweep), [{ transform: from, opacity: 0.9 }, { transform: to, opacity: 0.9 }],
        { duration: WAND_MS, easing: 'ease-in-out', fill: 'both' });
      removeLater(sweep, WAND_MS + 20);
      const glow = make('span', 'glow', el);
      animate(glow, [{ opacity: 0 }, { opacity: 1, offset: 0.35 }, { opacity: 0 }],
        { duration: WAND_MS + 260, easing: 'ease-out', fill: 'both' });
      removeLater(glow, WAND_MS + 280);
      wandEnd(Math.min(150, Math.abs(right - left)));
    }

    function wandEnd(reach) {
      const c = plate.caret.getBoundingClientRect();
      const x = c.left + c.width / 2;
      const y = c.top + c.height / 2;
      const back = plate.rtl ? reach : -reach;
      const tip = make('span', 'tip', stage);
      tip.style.left = x + 'px';
      tip.style.top = y + 'px';
      animate(tip, [{ opacity: 0, transform: `translate(calc(-50% + ${back}px), -50%)` },
        { opacity: 1, transform: 'translate(-50%, -50%)' }], { duration: 300, easing: 'ease-out', fill: 'both' });
      removeLater(tip, 320);
      const star = make('span', 'star', stage);
      star.style.left = x + 'px';
      star.style.top = y + 'px';
      animate(star, [{ opacity: 0, transform: 'translate(-50%, -50%) scale(0.2) rotate(0deg)' },
        { opacity: 1, transform: 'translate(-50%, -50%) scale(1.15) rotate(40deg)', offset: 0.4 },
        { opacity: 0, transform: 'translate(-50%, -50%) scale(0.6) rotate(90deg)' }],
      { duration: 420, delay: 300, easing: 'ease-out', fill: 'both' });
      removeLater(star, 740);
      for (let k = 0; k < 12; k++) {
        const spark = make('span', 'spark', stage);
        spark.style.left = x + 'px';
        spark.style.top = y + 'px';
        const angle = (Math.PI * 2 * k) / 12;
        const r = 14 + (k % 3) * 5;
        animate(spark, [{ opacity: 1, transform: 'translate(-50%, -50%) scale(1)' },
          { opacity: 0, transform: `translate(calc(-50% + ${Math.cos(angle) * r}px), calc(-50% + ${Math.sin(angle) * r}px)) scale(0.4)` }],
        { duration: 420, delay: 300, easing: 'cubic-bezier(.2, .7, .3, 1)', fill: 'both' });
        removeLater(spark, 740);
      }
    }

    // The last new words (at most three) fly as stickers from the pill point into the row; each
    // word waits faint until its sticker lands.
    function stickers(from, els) {
      const chosen = els.slice(-3);
      chosen.forEach((target, k) => {
        target.classList.add('waiting');
        const box = target.getBoundingClientRect();
        const to = { x: box.left + box.width / 2, y: box.top + box.height / 2 };
        const delay = STICKER_GAP_MS * k;
        const sticker = make('span', 'sticker', stage);
        sticker.textContent = stickerText(target.textContent);
        const path = stickerKeyframes(from, to);
        animate(sticker, path.map((f) => ({
          offset: f.t,
          opacity: f.opacity,
          transform: `translate(${f.x}px, ${f.y}px) translate(-50%, -50%) rotate(${f.tilt}deg) scale(${f.scale})`,
        })), { duration: STICKER_MS, delay, easing: 'linear', fill: 'both' });
        for (let d = 1; d <= 3; d++) {
          const dot = make('span', 'trail', stage);
          animate(dot, arcKeyframes(from, to).map((f) => ({
            offset: f.t,
            opacity: f.opacity * (1 - d * 0.22),
            transform: `translate(${f.x}px, ${f.y}px) translate(-50%, -50%) scale(${f.scale})`,
          })), { duration: STICKER_MS, delay: delay + DOT_GAP_MS * d, easing: 'linear', fill: 'both' });
          removeLater(dot, STICKER_MS + delay + DOT_GAP_MS * d + 20);
        }
        env.later(() => {
          sticker.remove();
          target.classList.remove('waiting');
          target.classList.add('landed');
          if (plate) {
            plate.caret.classList.remove('pulse');
            void plate.caret.offsetWidth;
            plate.caret.classList.add('pulse');
          }
        }, STICKER_MS + delay);
      });
    }

    function ghost(msg) {
      const words = splitWords(msg.text);
      if (!words.length) {
        clear();
        return;
      }
      const [width, height] = env.size();
      const at = pagePoint(env.screen(), msg.at);
      if (!onPage(at, width, height)) return;
      const still = env.still();
      const polished = msg.polished === true;
      const fresh = !plate;
      if (fresh) {
        reset();
        plate = makePlate(true);
      }
      const now = env.now();

      const forming = words[words.length - 1];
      const next = words.slice(0, -1);
      const fresh_words = findNewWords(lastWords, words);
      lastWords = words;
      plate.el.classList.remove('awaiting');

      // The settled words, old ones kept in place and new ones put beside them.
      const steps = alignWords(settled.map((s) => s.word), next);
      const kept = [];
      const added = [];
      const changed = [];
      let cursor = null;
      let k = 0;
      for (const step of steps) {
        if (step.keep) {
          const old = settled[step.keep[0]];
          kept.push(old);
          cursor = old.el;
        } else if (step.drop !== undefined) {
          const old = settled[step.drop];
          changed.push(old.el);
          leave(old.el, polished, still);
          cursor = old.el;
        } else {
          const word = next[step.add];
          const el = wordElement(word);
          plate.row.insertBefore(el, cursor ? cursor.nextSibling : plate.row.firstChild);
          const entry = { word, born: now, el };
          kept.push(entry);
          added.push(entry);
          changed.push(el);
          cursor = el;
          if (polished && !still) condense(el, word, 60 + 40 * k++);
          else if (!fresh && !still) el.classList.add('new');
        }
      }
      settled = kept;
      plate.forming.textContent = forming;

      plate.rtl = hasRtl(msg.text);
      plate.el.dir = plate.rtl ? 'rtl' : 'ltr';
      place(at);
      fitTail();
      if (tailTimer !== null) env.cancel(tailTimer);
      tailTimer = null;
      if (polished) tailTimer = env.later(() => { tailTimer = null; fitTail(); }, TAIL_AGAIN_MS);

      if (polished && changed.length) {
        const inRow = changed.filter((el) => el.parentNode === plate.row);
        if (inRow.length) wand(inRow[0], inRow[inRow.length - 1], still);
        else if (!still) wandEnd(40);
      }

      const from = pagePoint(env.screen(), msg.from);
      if (from && fresh_words.length && !still) {
        const els = fresh_words.map((i) => settled[i] && settled[i].el).filter(Boolean);
        stickers(from, els);
      }
      return { kept: settled.map((s) => s.word), added: added.map((s) => s.word), fresh: fresh_words };
    }

    function awaiting(on) {
      if (!plate) return;
      plate.el.classList.toggle('awaiting', !!on);
      plate.el.classList.toggle('backwards', plate.rtl);
    }

    function fly(msg) {
      if (env.still()) return;
      const screen = env.screen();
      const from = pagePoint(screen, msg.from);
      const to = pagePoint(screen, msg.to);
      if (!from || !to) return;
      const [width, height] = env.size();
      if (!onPage(to, width, height)) return;
      const el = make('div', 'flyer', stage);
      el.textContent = typeof msg.text === 'string' ? msg.text : '';
      const w = el.offsetWidth;
      const h = el.offsetHeight;
      const start = { x: from.x - w / 2, y: from.y - h / 2 };
      const end = { x: to.x, y: to.y - h / 2 };
      const frames = arcKeyframes(start, end).map((f) => ({
        offset: f.t,
        opacity: f.opacity,
        transform: `translate(${f.x}px, ${f.y}px) scale(${f.scale})`,
      }));
      const run = animate(el, frames, { duration: FLY_MS, easing: 'cubic-bezier(.3, 0, .2, 1)', fill: 'both' });
      if (run) run.onfinish = () => el.remove();
      else el.remove();
      removeLater(el, FLY_MS + 200);
    }

    return { ghost, awaiting, fly, clear, reset, get plate() { return plate; } };
  }

  return {
    PLATE_HEIGHT, SETTLE_MS, FADE_OUT_MS,
    splitWords, findNewWords, alignWords, arcKeyframes, stickerKeyframes, hasRtl, plateRoom,
    stickerText, pagePoint, onPage, createGhost,
  };
});
