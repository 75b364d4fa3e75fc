// Calls into the native side and events from it. Every call goes through one
// replaceable transport, so tests can stand in for the native side.

// The native bridge lives in a script world of its own: a call is posted to
// it as a `velnor:invoke` event on this window ("ID JSON"), which it takes by
// cancelling the event, and answered as a `velnor:reply` event ("ID ENVELOPE").
const waiting = new Map();
let nextCallId = 1;

function onReply(event) {
  const detail = event.detail;
  if (typeof detail !== 'string') return;
  const space = detail.indexOf(' ');
  const settle = waiting.get(detail.slice(0, space));
  if (!settle) return;
  waiting.delete(detail.slice(0, space));
  settle(detail.slice(space + 1));
}

let listening = false;

function nativeTransport(cmd, args) {
  if (typeof window === 'undefined' || typeof CustomEvent === 'undefined') {
    return Promise.reject('native bridge unavailable');
  }
  if (!listening) {
    window.addEventListener('velnor:reply', onReply);
    listening = true;
  }
  const id = String(nextCallId++);
  return new Promise((resolve, reject) => {
    waiting.set(id, resolve);
    const invocation = new CustomEvent('velnor:invoke', {
      detail: `${id} ${JSON.stringify({ cmd, args })}`,
      cancelable: true,
    });
    if (window.dispatchEvent(invocation)) {
      waiting.delete(id);
      reject('native bridge unavailable');
    }
  });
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
