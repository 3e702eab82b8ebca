// A stand-in for AudioContext that records every node, connection and scheduled parameter change,
// with a clock the test moves by hand.
'use strict';

class Param {
  constructor(ctx, owner, name, value) {
    Object.assign(this, { ctx, owner, name, value, events: [] });
  }
  record(kind, value, time) {
    this.events.push({ kind, value, time });
  }
  setValueAtTime(v, t) { this.record('set', v, t); }
  linearRampToValueAtTime(v, t) { this.record('linear', v, t); }
  exponentialRampToValueAtTime(v, t) {
    if (!(v > 0)) throw new RangeError('exponential ramp to a value that is not positive');
    this.record('exp', v, t);
  }
  cancelScheduledValues(t) { this.record('cancel', null, t); }
}

class Node {
  constructor(ctx, kind, params) {
    this.ctx = ctx;
    this.kind = kind;
    this.outputs = [];
    for (const [name, value] of Object.entries(params)) this[name] = new Param(ctx, this, name, value);
    ctx.nodes.push(this);
  }
  connect(target) {
    this.outputs.push(target);
    return target;
  }
  start(t) { this.started = t; }
  stop(t) { this.stopped = t; }
}

function recordingAudio({ failCreate = false } = {}) {
  const made = [];
  class FakeContext {
    constructor(options) {
      if (failCreate) throw new Error('no audio output');
      this.options = options;
      this.currentTime = 0;
      this.state = 'running';
      this.nodes = [];
      this.resumes = 0;
      this.suspends = 0;
      this.destination = new Node(this, 'destination', {});
      made.push(this);
    }
    resume() { this.resumes++; this.state = 'running'; return Promise.resolve(); }
    suspend() { this.suspends++; this.state = 'suspended'; return Promise.resolve(); }
    createGain() { return new Node(this, 'gain', { gain: 1 }); }
    createOscillator() { return new Node(this, 'oscillator', { frequency: 440 }); }
    createDelay(max) {
      const n = new Node(this, 'delay', { delayTime: 0 });
      n.max = max;
      return n;
    }
    createBiquadFilter() { return new Node(this, 'biquad', { frequency: 350, Q: 1 }); }
    createDynamicsCompressor() {
      return new Node(this, 'compressor',
        { threshold: -24, knee: 30, ratio: 12, attack: 0.003, release: 0.25 });
    }
  }
  return { AudioContext: FakeContext, made };
}

// Timers the test fires by hand.
function manualTimers() {
  let next = 1;
  const pending = new Map();
  return {
    setTimeout(fn, ms) { const id = next++; pending.set(id, { fn, ms }); return id; },
    clearTimeout(id) { pending.delete(id); },
    pending,
    fireAll() {
      const due = [...pending.entries()];
      pending.clear();
      for (const [, t] of due) t.fn();
    },
  };
}

module.exports = { recordingAudio, manualTimers };
