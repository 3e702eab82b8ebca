// The page side of the bridge, injected at document start into every page of the program: it
// defines window.__TOLVI__ (described in shell/app.h) over the "tolvi" message channel.
(() => {
  'use strict';
  if (window.__TOLVI__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tolvi;
  if (!channel) return;
  const toBase64 = (data) => {
    const bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
        : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const sentence = (e) =>
      (e && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);
  const invoke = async (cmd, args) => {
    const message = { cmd: String(cmd) };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.bytes = toBase64(args);
    else message.args = args === undefined ? {} : args;
    let answer;
    try {
      answer = await channel.postMessage(message);
    } catch (e) {
      throw sentence(e);
    }
    return typeof answer === 'string' ? JSON.parse(answer) : null;
  };
  const listeners = new Map();
  const unlisten = async (event, handler) => {
    const set = listeners.get(event);
    if (!set || !set.delete(handler)) return;
    if (set.size === 0) {
      listeners.delete(event);
      await invoke('plugin:event|unlisten', { event });
    }
  };
  const listen = async (event, handler) => {
    event = String(event);
    let set = listeners.get(event);
    const first = !set;
    if (first) {
      set = new Set();
      listeners.set(event, set);
    }
    set.add(handler);
    if (first) {
      try {
        await invoke('plugin:event|listen', { event });
      } catch (e) {
        listeners.delete(event);
        throw e;
      }
    }
    return () => unlisten(event, handler);
  };
  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  const win = Object.freeze({
    close: () => invoke('plugin:window|close'),
    minimize: () => invoke('plugin:window|minimize'),
    toggleMaximize: () => invoke('plugin:window|toggle_maximize'),
    isMaximized: () => invoke('plugin:window|is_maximized'),
    startDragging: () => invoke('plugin:window|start_dragging'),
  });
  Object.defineProperty(window, '__TOLVI__', {
    value: Object.freeze({ invoke, listen, unlisten, window: win, __emit: emit }),
    enumerable: false, writable: false, configurable: false,
  });
  const ready = () => { channel.postMessage({ ready: true }).catch(() => {}); };
  if (document.readyState === 'loading')
    document.addEventListener('DOMContentLoaded', ready, { once: true });
  else
    ready();
})();
