// A stand-in for the native side: answers every command the page sends through
// the framework's transport and records what it was asked.
import { setTransport } from '@velnor/framework';

function fromBase64(text) {
  return new TextDecoder().decode(Uint8Array.from(atob(text), (c) => c.charCodeAt(0)));
}

export function toBase64(text) {
  const bytes = new TextEncoder().encode(text);
  return btoa(String.fromCharCode(...bytes));
}

// A response of the fake service: json → a JSON body, text → a raw body.
export function reply(status, { json, text, headers = [], statusText } = {}) {
  const body = json !== undefined ? JSON.stringify(json) : (text ?? '');
  return { status, statusText: statusText ?? defaultStatusText(status), headers, body };
}

function defaultStatusText(status) {
  return { 200: 'OK', 201: 'Created', 204: 'No Content', 401: 'Unauthorized', 500: 'Internal Server Error' }[status] ?? '';
}

export function installFakeNative({ store = {}, credentials = {}, service, commands = {}, plugins = {} } = {}) {
  const calls = [];
  const requests = [];
  const listeners = new Map();
  const pending = new Map();
  const state = { store: { ...store }, credentials: { ...credentials }, saves: 0 };
  let nextId = 1;
  const serve = service ?? (() => reply(404, { json: { error: 'not found' } }));

  const handlers = {
    'plugin:store|load': () => 1,
    'plugin:store|get': ({ key }) => (key in state.store ? [state.store[key], true] : [null, false]),
    'plugin:store|set': ({ key, value }) => {
      state.store[key] = value;
      return null;
    },
    'plugin:store|delete': ({ key }) => {
      const had = key in state.store;
      delete state.store[key];
      return had;
    },
    'plugin:store|has': ({ key }) => key in state.store,
    'plugin:store|keys': () => Object.keys(state.store),
    'plugin:store|save': () => {
      state.saves += 1;
      return null;
    },
    'plugin:credentials|get': ({ name }) => state.credentials[name] ?? null,
    'plugin:credentials|set': ({ name, secret }) => {
      state.credentials[name] = secret;
      return null;
    },
    'plugin:credentials|delete': ({ name }) => {
      delete state.credentials[name];
      return null;
    },
    'plugin:event|listen': ({ event }) => {
      const id = nextId++;
      listeners.set(id, event);
      return id;
    },
    'plugin:event|unlisten': ({ eventId }) => {
      listeners.delete(eventId);
      return null;
    },
    'plugin:http|fetch': (args) => {
      const rid = nextId++;
      const body = args.body;
      const request = {
        method: args.method,
        url: args.url,
        headers: args.headers,
        body: body == null ? null : body.form ? body.form.map(decodePart) : fromBase64(body.base64),
      };
      requests.push(request);
      pending.set(rid, request);
      return rid;
    },
    'plugin:http|fetch_send': async ({ rid }) => {
      const response = await serve(pending.get(rid));
      pending.set(rid, response);
      return { status: response.status, statusText: response.statusText, headers: response.headers, url: '', rid };
    },
    'plugin:http|fetch_read_body': ({ rid }) => {
      const response = pending.get(rid);
      pending.delete(rid);
      return { base64: toBase64(response.body) };
    },
    'plugin:http|fetch_cancel': () => null,
    'plugin:opener|open_url': () => null,
    'plugin:opener|open_path': () => null,
    ...plugins,
    ...commands,
  };

  setTransport(async (cmd, args) => {
    calls.push({ cmd, args });
    const handler = handlers[cmd];
    if (!handler) {
      return cmd.startsWith('plugin:') ? { err: `${cmd} not allowed` } : { err: `Command ${cmd} not found` };
    }
    try {
      return { ok: await handler(args) };
    } catch (err) {
      return { err };
    }
  });

  return {
    calls,
    requests,
    state,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    listening: (event) => [...listeners.values()].filter((e) => e === event).length,
    // Delivers like the native side: once per event, whoever listens.
    emit(event, payload) {
      window.__velnorEvent({ event, payload, id: nextId++ });
    },
  };
}

// A file sent by reference shows as its reference in angle brackets.
function decodePart(part) {
  if (part.file !== undefined) return { name: part.name, filename: part.filename, type: part.type, content: `<${part.file}>` };
  return part.base64 === undefined
    ? { name: part.name, value: part.value }
    : { name: part.name, filename: part.filename, type: part.type, content: fromBase64(part.base64) };
}
