// The pill's three short sounds, synthesised with Web Audio (nothing is loaded from files).
// Loaded before dictation.js; defines window.BrovChime. Under node the file exports the factory so
// the scheduled ramps can be checked against a recording stand-in of AudioContext.
(function (root, factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) module.exports = factory;
  else root.BrovChime = factory(root);
})(typeof globalThis !== 'undefined' ? globalThis : this, function makeChime(env) {
  'use strict';

  const IDLE_MS = 60000;
  const ECHO_TAPS = [[0.043, 0.2], [0.071, 0.14], [0.113, 0.09], [0.167, 0.05]];
  // operation: [start Hz, end Hz, peak gain at volume 70]
  const POPS = { open: [320, 760, 0.1], close: [640, 300, 0.085], tap: [300, 190, 0.09] };

  const Context = env && (env.AudioContext || env.webkitAudioContext);
  const setTimer = (env && env.setTimeout) || setTimeout;
  const clearTimer = (env && env.clearTimeout) || clearTimeout;
  let context = null;
  let broken = !Context;
  let bus = null;
  let idle = null;

  const quietly = (promise) => {
    if (promise && typeof promise.catch === 'function') promise.catch(() => {});
  };

  function level(volume) {
    const v = typeof volume === 'number' && Number.isFinite(volume) ? volume : 70;
    return Math.min(100, Math.max(0, v)) / 70;
  }

  // A running context costs processor time even in silence: suspend it once the pill rests.
  function rearmIdle() {
    if (idle !== null) clearTimer(idle);
    idle = setTimer(() => {
      idle = null;
      if (context && context.state === 'running') {
        try { quietly(context.suspend()); } catch (e) { /* the next sound resumes it */ }
      }
    }, IDLE_MS);
  }

  function engine() {
    if (!context) {
      if (broken) return null;
      try {
        context = new Context({ latencyHint: 'interactive' });
      } catch (e) {
        broken = true;
        return null;
      }
    }
    if (context.state === 'suspended') {
      try { quietly(context.resume()); } catch (e) { /* ignored: the sound is simply lost */ }
    }
    rearmIdle();
    return context;
  }

  function output(c) {
    if (bus) return bus;
    const master = c.createGain();
    master.gain.value = 1;
    const limiter = c.createDynamicsCompressor();
    limiter.threshold.value = -8;
    limiter.knee.value = 6;
    limiter.ratio.value = 20;
    limiter.attack.value = 0.002;
    limiter.release.value = 0.12;
    master.connect(limiter);
    limiter.connect(c.destination);
    // A few soft echoes through a low-pass; nothing feeds back, so a sound only dies away.
    const lowpass = c.createBiquadFilter();
    lowpass.type = 'lowpass';
    lowpass.frequency.value = 2200;
    lowpass.Q.value = 0.0001;
    lowpass.connect(limiter);
    for (const [delay, gain] of ECHO_TAPS) {
      const line = c.createDelay(0.25);
      line.delayTime.value = delay;
      const tap = c.createGain();
      tap.gain.value = gain;
      master.connect(line);
      line.connect(tap);
      tap.connect(lowpass);
    }
    bus = { master };
    return bus;
  }

  function pop(c, name) {
    const [f0, f1, peak] = POPS[name];
    const t = c.currentTime;
    const osc = c.createOscillator();
    osc.type = 'sine';
    osc.frequency.setValueAtTime(f0, t);
    osc.frequency.exponentialRampToValueAtTime(f1, t + 0.09);
    const gain = c.createGain();
    // A 12 ms exponential rise so the pop never clicks.
    gain.gain.setValueAtTime(0.0001, t);
    gain.gain.exponentialRampToValueAtTime(Math.max(0.0002, peak * level(chime.volume)), t + 0.012);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.12);
    osc.connect(gain);
    gain.connect(output(c).master);
    osc.start(t);
    osc.stop(t + 0.15);
  }

  function sound(name, beforehand) {
    if (!chime.enabled) return;
    try {
      const c = engine();
      if (!c) return;
      if (beforehand) beforehand(c);
      pop(c, name);
    } catch (e) { /* no sound rather than a broken page */ }
  }

  const chime = {
    enabled: false,
    volume: 70,
    warm() {
      if (!chime.enabled) return;
      try { engine(); } catch (e) { /* no audio */ }
    },
    // The ms arguments are accepted for the page's sake; every pop has one fixed shape.
    open(ms) {
      void ms;
      sound('open', (c) => {
        const g = output(c).master.gain;
        g.cancelScheduledValues(c.currentTime);
        g.value = 1;
        g.setValueAtTime(1, c.currentTime);
      });
    },
    close(ms) {
      void ms;
      sound('close');
    },
    tap() {
      sound('tap');
    },
    hush() {
      if (!context || !bus) return;
      try {
        const g = bus.master.gain;
        const t = context.currentTime;
        g.cancelScheduledValues(t);
        g.setValueAtTime(g.value, t);
        g.linearRampToValueAtTime(0, t + 0.04);
        g.setValueAtTime(1, t + 0.32);
      } catch (e) { /* the sound simply finishes */ }
    },
  };
  return chime;
});
