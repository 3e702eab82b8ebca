// The pill page's own cost, without the engine's painting: a level call plus one frame of the loop
// while listening, and one state call. Run by hand: node bench/pill_page_bench.js
'use strict';
const path = require('node:path');
const { stage } = require(path.join(__dirname, '../tests/pages/pill_stage.js'));

function percentile(list, p) {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

function measure(label, rounds, fn) {
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    fn(i);
    times.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  console.log(`${label}: p50 ${percentile(times, 0.5).toFixed(2)} us, p99 ${percentile(times, 0.99).toFixed(2)} us`);
}

const s = stage();
s.state({ state: 'press', locked: false, sounds: false });
const bands = Array.from({ length: 24 }, (_, i) => Math.exp(-i / 6));
for (let i = 0; i < 2000; i++) { s.pill.level(0.6, 0.8, bands); s.advance(16); }
measure('level call + one listening frame', 20000, (i) => {
  s.pill.level(0.3 + 0.5 * Math.abs(Math.sin(i / 7)), 0.9, bands);
  s.advance(16);
});
const states = [{ state: 'typing' }, { state: 'error', code: 'offline', title: 't', body: 'b' },
  { state: 'hide' }, { state: 'press', locked: true }];
measure('state call', 20000, (i) => s.state(states[i % states.length]));
