'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const makeChime = require(path.join(__dirname, '../../web/chime.js'));
const { recordingAudio, manualTimers } = require('./audio_recorder.js');

function setup(options) {
  const audio = recordingAudio(options);
  const timers = manualTimers();
  const chime = makeChime({ AudioContext: audio.AudioContext, ...timers });
  return { audio, timers, chime, ctx: () => audio.made[0] };
}

const close = (a, b) => Math.abs(a - b) < 1e-9;
const events = (param) => param.events.map((e) => [e.kind, e.value, +e.time.toFixed(6)]);
const master = (ctx) => ctx.destination && ctx.nodes.find((n) => n.kind === 'gain' &&
  n.outputs.some((o) => o.kind === 'compressor'));

// The value of an automated parameter at time t (set, linear and exponential events, a cancel
// drops every later event), as Web Audio computes it.
function valueAt(param, t) {
  let list = [];
  for (const e of param.events) {
    if (e.kind === 'cancel') list = list.filter((x) => x.time < e.time);
    else list.push(e);
  }
  list.sort((a, b) => a.time - b.time);
  let value = param.value;
  let prev = { time: 0, value };
  for (const e of list) {
    if (e.time > t) {
      if (e.kind === 'linear') return prev.value + (e.value - prev.value) * (t - prev.time) / (e.time - prev.time);
      if (e.kind === 'exp') return prev.value * Math.pow(e.value / prev.value, (t - prev.time) / (e.time - prev.time));
      return value;
    }
    value = e.value;
    prev = e;
  }
  return value;
}

test('each pop glides its frequency and gain on the context clock', () => {
  const cases = [
    ['open', 320, 760, 0.1],
    ['close', 640, 300, 0.085],
    ['tap', 300, 190, 0.09],
  ];
  for (const [op, f0, f1, peak] of cases) {
    const { chime, ctx } = setup();
    chime.enabled = true;
    chime.warm();
    ctx().currentTime = 2.5;
    chime[op](120);
    const osc = ctx().nodes.find((n) => n.kind === 'oscillator');
    assert.equal(osc.type, 'sine', op);
    assert.deepEqual(events(osc.frequency), [['set', f0, 2.5], ['exp', f1, 2.59]], op);
    assert.equal(osc.started, 2.5, op);
    assert.ok(close(osc.stopped, 2.65), op);
    const gain = osc.outputs[0];
    assert.deepEqual(events(gain.gain), [['set', 0.0001, 2.5], ['exp', peak, 2.512], ['exp', 0.0001, 2.62]], op);
    assert.equal(gain.outputs[0], master(ctx()), op);
  }
});

test('the volume scales the peak around 70 and never reaches zero', () => {
  const cases = [[0, 0.0002], [70, 0.1], [100, 0.1 * 100 / 70], [150, 0.1 * 100 / 70],
    [-5, 0.0002], [undefined, 0.1], [NaN, 0.1], [35, 0.05]];
  for (const [volume, peak] of cases) {
    const { chime, ctx } = setup();
    chime.enabled = true;
    chime.volume = volume;
    chime.open();
    const gain = ctx().nodes.find((n) => n.kind === 'oscillator').outputs[0];
    assert.ok(close(gain.gain.events[1].value, peak), `volume ${volume}: ${gain.gain.events[1].value}`);
  }
});

test('the output bus limits and echoes without any loop', () => {
  const { chime, ctx } = setup();
  chime.enabled = true;
  chime.tap();
  chime.tap();
  const c = ctx();
  const limiter = c.nodes.filter((n) => n.kind === 'compressor');
  assert.equal(limiter.length, 1, 'one bus per context');
  const l = limiter[0];
  assert.deepEqual([l.threshold.value, l.knee.value, l.ratio.value, l.attack.value, l.release.value],
    [-8, 6, 20, 0.002, 0.12]);
  assert.deepEqual(l.outputs, [c.destination]);
  const m = master(c);
  assert.equal(m.gain.value, 1);
  const delays = m.outputs.filter((n) => n.kind === 'delay');
  const taps = delays.map((d) => [d.delayTime.value, d.max, d.outputs[0].gain.value]);
  assert.deepEqual(taps, [[0.043, 0.25, 0.2], [0.071, 0.25, 0.14], [0.113, 0.25, 0.09], [0.167, 0.25, 0.05]]);
  const lowpass = delays[0].outputs[0].outputs[0];
  assert.equal(lowpass.type, 'lowpass');
  assert.equal(lowpass.frequency.value, 2200);
  assert.equal(lowpass.Q.value, 0.0001);
  for (const d of delays) assert.equal(d.outputs[0].outputs[0], lowpass);
  assert.deepEqual(lowpass.outputs, [l]);
  // Nothing reaches back to where it came from.
  const seen = new Set();
  const walk = (n, trail) => {
    assert.ok(!trail.includes(n), 'a loop in the bus');
    seen.add(n);
    for (const o of n.outputs) walk(o, [...trail, n]);
  };
  walk(m, []);
  assert.ok(seen.has(c.destination));
  assert.equal(c.options.latencyHint, 'interactive');
});

test('hush fades the bus out in 40 ms and an open 0.1 s later sounds at full level', () => {
  const { chime, ctx } = setup();
  chime.enabled = true;
  chime.open();
  const c = ctx();
  c.currentTime = 1;
  chime.hush();
  const g = master(c).gain;
  assert.ok(close(valueAt(g, 1.02), 0.5));
  assert.equal(valueAt(g, 1.05), 0);
  c.currentTime = 1.1;
  chime.open();
  assert.equal(valueAt(g, 1.1), 1);
  assert.equal(valueAt(g, 1.112), 1, 'the open pop peaks through an open bus');
  // Without the open the bus would stay silent until 1.32 s.
  const lone = setup();
  lone.chime.enabled = true;
  lone.chime.open();
  lone.ctx().currentTime = 1;
  lone.chime.hush();
  assert.equal(valueAt(master(lone.ctx()).gain, 1.112), 0);
  assert.equal(valueAt(master(lone.ctx()).gain, 1.33), 1);
});

test('with sounds off no audio context is ever made', () => {
  const { chime, audio } = setup();
  chime.warm();
  chime.open(120);
  chime.close(90);
  chime.tap();
  chime.hush();
  assert.equal(audio.made.length, 0);
  chime.enabled = true;
  chime.hush();
  assert.equal(audio.made.length, 0, 'hush alone never creates the engine');
  chime.warm();
  assert.equal(audio.made.length, 1);
});

test('without audio output every operation quietly does nothing', () => {
  for (const env of [{}, null, undefined, { AudioContext: recordingAudio({ failCreate: true }).AudioContext }]) {
    const timers = manualTimers();
    const chime = makeChime(env ? { ...env, ...timers } : env);
    chime.enabled = true;
    for (const op of ['warm', 'open', 'close', 'tap', 'hush', 'open']) {
      assert.doesNotThrow(() => chime[op](100), op);
    }
    assert.equal(timers.pending.size, 0);
  }
});

test('an idle engine is suspended after a minute and resumed by the next sound', () => {
  const { chime, ctx, timers } = setup();
  chime.enabled = true;
  chime.warm();
  assert.equal(timers.pending.size, 1);
  assert.equal([...timers.pending.values()][0].ms, 60000);
  chime.tap();
  assert.equal(timers.pending.size, 1, 'each use re-arms the one idle timer');
  timers.fireAll();
  assert.equal(ctx().state, 'suspended');
  assert.equal(ctx().suspends, 1);
  chime.close();
  assert.equal(ctx().state, 'running');
  assert.equal(ctx().resumes, 1);
});
