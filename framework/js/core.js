// Calls into the native side and events from it. Every call goes through one
// replaceable transport, so tests can stand in for the native side.

function nativeTransport(cmd, args) {
  const handler = globalThis.window?.webkit?.messageHandlers?.velnor;
  if (!handler) {
    return Promise.reject('native bridge unavailable');
  }
  return handler.postMessage({ cmd, args });
}

let transport = nativeTransport;

export function setTransport(fn) {
  transport = fn;
}

export function resetTransport() {
  transport = nativeTransport;
}

// Resolves with the `ok` value; rejects with the `err` value itself (a plain
// string as a rule), because the page shows and compares those texts as they are.
export async function invoke(cmd, args = {}) {
  let envelope = await transport(cmd, args);
  if (typeof envelope === 'string') {
    envelope = JSON.parse(envelope);
  }
  if (envelope === null || typeof envelope !== 'object') {
    throw `invalid reply to ${cmd}`;
  }
  if (Object.hasOwn(envelope, 'err')) {
    throw envelope.err;
  }
  return envelope.ok ?? null;
}

// handler id → { event, fn, eventId }
const handlers = new Map();
let nextHandlerId = 1;

// The native side calls this once per emitted event; every local handler of
// that event gets it.
function deliver(message) {
  if (!message || typeof message !== 'object') return;
  for (const h of [...handlers.values()]) {
    if (h.event !== message.event) continue;
    try {
      h.fn(message);
    } catch (error) {
      console.error(error);
    }
  }
}

if (typeof window !== 'undefined') {
  window.__velnorEvent = deliver;
}

export async function listen(event, fn) {
  const handler = nextHandlerId++;
  const entry = { event, fn, eventId: undefined };
  handlers.set(handler, entry);
  try {
    entry.eventId = await invoke('plugin:event|listen', { event, handler });
  } catch (error) {
    handlers.delete(handler);
    throw error;
  }
  let ended = false;
  return async function unlisten() {
    if (ended) return;
    ended = true;
    handlers.delete(handler);
    await invoke('plugin:event|unlisten', { event, eventId: entry.eventId }).catch(() => {});
  };
}

export function emit(event, payload = null) {
  return invoke('plugin:event|emit', { event, payload });
}
