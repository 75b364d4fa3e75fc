import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  NativeFile,
  Store,
  deleteCredential,
  fetch,
  fileAt,
  getCredential,
  getIdentifier,
  invoke,
  listen,
  openDialog,
  openUrl,
  readFile,
  resetTransport,
  setCredential,
  setTransport,
} from '@velnor/framework';

function recorder(answer) {
  const calls = [];
  setTransport(async (cmd, args) => {
    calls.push({ cmd, args });
    return answer(cmd, args);
  });
  return calls;
}

describe('invoke', () => {
  it('resolves with the ok value', async () => {
    const calls = recorder(() => ({ ok: { running: false } }));
    await expect(invoke('sync_status')).resolves.toEqual({ running: false });
    expect(calls).toEqual([{ cmd: 'sync_status', args: {} }]);
  });

  it.each([
    ['a plain string', 'Sync già attivo'],
    ['an object', { code: 3 }],
  ])('rejects with the err value itself (%s)', async (_, err) => {
    recorder(() => ({ err }));
    const failure = await invoke('sync_start', { settings: {} }).catch((e) => e);
    expect(failure).toBe(err);
    expect(failure).not.toBeInstanceOf(Error);
  });

  it('rejects with the transport’s own rejection unchanged', async () => {
    setTransport(() => Promise.reject('bridge gone'));
    await expect(invoke('sync_status')).rejects.toBe('bridge gone');
  });

  describe('default transport', () => {
    let bridge;
    afterEach(() => {
      window.removeEventListener('velnor:invoke', bridge);
    });

    // Stands in for the native bridge's world: takes the call, answers by event.
    function nativeBridge(answer) {
      const posted = [];
      bridge = (event) => {
        event.preventDefault();
        const space = event.detail.indexOf(' ');
        const id = event.detail.slice(0, space);
        const call = JSON.parse(event.detail.slice(space + 1));
        posted.push(call);
        // Out of order: the last call is answered first.
        setTimeout(
          () => window.dispatchEvent(new CustomEvent('velnor:reply', { detail: `${id} ${JSON.stringify(answer(call))}` })),
          10 - posted.length,
        );
      };
      window.addEventListener('velnor:invoke', bridge);
      return posted;
    }

    it('posts {cmd, args} to the native bridge and reads its envelope', async () => {
      const posted = nativeBridge(() => ({ ok: 'Velnor Drive' }));
      resetTransport();
      await expect(invoke('plugin:app|name')).resolves.toBe('Velnor Drive');
      expect(posted).toEqual([{ cmd: 'plugin:app|name', args: {} }]);
    });

    it('settles each of several calls with its own reply', async () => {
      nativeBridge((call) => ({ ok: call.cmd }));
      resetTransport();
      await expect(Promise.all([invoke('a'), invoke('b'), invoke('c')])).resolves.toEqual(['a', 'b', 'c']);
    });

    it('rejects with a plain string when there is no native side', async () => {
      resetTransport();
      await expect(invoke('sync_status')).rejects.toBeTypeOf('string');
    });
  });
});

describe('listen', () => {
  function eventBus() {
    let next = 7;
    return recorder((cmd) => (cmd === 'plugin:event|listen' ? { ok: next++ } : { ok: null }));
  }

  it('subscribes natively, delivers events and ends the subscription', async () => {
    const calls = eventBus();
    const seen = [];
    const unlisten = await listen('sync:status', (e) => seen.push(e));
    expect(calls[0]).toEqual({ cmd: 'plugin:event|listen', args: { event: 'sync:status', handler: expect.any(Number) } });

    window.__velnorEvent({ event: 'sync:status', payload: { running: true }, id: 7 });
    window.__velnorEvent({ event: 'sync:error', payload: 'x', id: 99 });
    expect(seen).toEqual([{ event: 'sync:status', payload: { running: true }, id: 7 }]);

    await unlisten();
    expect(calls[1]).toEqual({ cmd: 'plugin:event|unlisten', args: { event: 'sync:status', eventId: 7 } });
    window.__velnorEvent({ event: 'sync:status', payload: {}, id: 7 });
    expect(seen).toHaveLength(1);
  });

  it('delivers each event once to every handler of that event', async () => {
    eventBus();
    const a = vi.fn();
    const b = vi.fn();
    const endA = await listen('tray:upload', a);
    const endB = await listen('tray:upload', b);
    window.__velnorEvent({ event: 'tray:upload', payload: null, id: 8 });
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(1);
    await endA();
    window.__velnorEvent({ event: 'tray:upload', payload: null, id: 9 });
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);
    await endB();
  });

  it('rejects with the refusal and keeps no handler when listening is refused', async () => {
    recorder(() => ({ err: 'plugin:event|listen not allowed' }));
    const handler = vi.fn();
    await expect(listen('sync:status', handler)).rejects.toBe('plugin:event|listen not allowed');
    window.__velnorEvent({ event: 'sync:status', payload: null, id: 1 });
    expect(handler).not.toHaveBeenCalled();
  });
});

describe('fetch', () => {
  function http(response, body = '') {
    return recorder((cmd) => {
      if (cmd === 'plugin:http|fetch') return { ok: 41 };
      if (cmd === 'plugin:http|fetch_send') return { ok: { url: '', rid: 42, ...response } };
      if (cmd === 'plugin:http|fetch_read_body') return { ok: { base64: btoa(body) } };
      return { err: `${cmd} not allowed` };
    });
  }

  it('sends the request natively and returns a response with its headers and body', async () => {
    const calls = http(
      {
        status: 201,
        statusText: 'Created',
        headers: [
          ['Content-Type', 'application/json'],
          ['Set-Cookie', 'a=1; Path=/'],
          ['set-cookie', 'velnor_token=t; Path=/'],
          ['X-Multi', 'one'],
          ['x-multi', 'two'],
        ],
      },
      '{"ok":true}',
    );
    const response = await fetch('http://127.0.0.1:8787/api/x', {
      method: 'post',
      headers: { Origin: 'http://127.0.0.1:8787', 'Content-Type': 'application/json' },
      body: '{"a":1}',
    });
    expect(calls.map((c) => c.cmd)).toEqual(['plugin:http|fetch', 'plugin:http|fetch_send', 'plugin:http|fetch_read_body']);
    expect(calls[0].args).toEqual({
      method: 'POST',
      url: 'http://127.0.0.1:8787/api/x',
      headers: [
        ['Origin', 'http://127.0.0.1:8787'],
        ['Content-Type', 'application/json'],
      ],
      body: { base64: btoa('{"a":1}') },
    });
    expect(calls[1].args).toEqual({ rid: 41 });
    expect(calls[2].args).toEqual({ rid: 42 });
    expect(response).toMatchObject({ status: 201, statusText: 'Created', ok: true });
    expect(response.headers.get('x-multi')).toBe('one, two');
    expect(response.headers.get('missing')).toBeNull();
    expect(response.headers.getSetCookie()).toEqual(['a=1; Path=/', 'velnor_token=t; Path=/']);
    expect([...response.headers.entries()].map(([n]) => n)).toEqual([
      'content-type',
      'set-cookie',
      'set-cookie',
      'x-multi',
    ]);
    await expect(response.json()).resolves.toEqual({ ok: true });
    expect([...new Uint8Array(await response.arrayBuffer())]).toEqual([...'{"ok":true}'].map((c) => c.charCodeAt(0)));
  });

  it.each([
    ['a string (UTF-8)', () => 'è', { base64: btoa('\xc3\xa8') }],
    ['a Uint8Array', () => new Uint8Array([0, 255, 7]), { base64: btoa('\x00\xff\x07') }],
    ['an ArrayBuffer', () => new Uint8Array([1, 2]).buffer, { base64: btoa('\x01\x02') }],
    ['a Blob', () => new Blob(['hi']), { base64: btoa('hi') }],
    ['nothing', () => undefined, null],
    [
      'a FormData',
      () => {
        const form = new FormData();
        form.append('file', new Blob(['abc']), 'a.txt');
        form.append('typed', new Blob(['x'], { type: 'text/plain' }), 'b.txt');
        form.append('parentId', 'p1');
        return form;
      },
      {
        form: [
          { name: 'file', filename: 'a.txt', type: 'application/octet-stream', base64: btoa('abc') },
          { name: 'typed', filename: 'b.txt', type: 'text/plain', base64: btoa('x') },
          { name: 'parentId', value: 'p1' },
        ],
      },
    ],
    [
      'a form with files kept on disk, by reference',
      () => {
        const form = new FormData();
        form.append('file', new NativeFile('file:///tmp/big%20one.bin', 'big one.bin', { size: 5e8 }));
        form.append('typed', new NativeFile('/tmp/x.pdf', 'x.pdf', { type: 'application/pdf' }));
        return form;
      },
      {
        form: [
          { name: 'file', filename: 'big one.bin', type: 'application/octet-stream', file: 'file:///tmp/big%20one.bin' },
          { name: 'typed', filename: 'x.pdf', type: 'application/pdf', file: '/tmp/x.pdf' },
        ],
      },
    ],
  ])('encodes %s as the request body', async (_, makeBody, expected) => {
    const calls = http({ status: 200, statusText: 'OK', headers: [] });
    await fetch('http://h/x', { method: 'POST', body: makeBody() });
    expect(calls[0].args.body).toEqual(expected);
    expect(calls[0].args.headers).toEqual([]);
  });

  it('rejects with the plugin’s error text when the request cannot be sent', async () => {
    recorder((cmd) => (cmd === 'plugin:http|fetch' ? { ok: 1 } : cmd === 'plugin:http|fetch_send' ? { err: 'connection refused' } : { ok: null }));
    await expect(fetch('http://h/x')).rejects.toBe('connection refused');
  });

  it('treats statuses outside 200-299 as not ok', async () => {
    http({ status: 404, statusText: 'Not Found', headers: [] }, 'nope');
    const response = await fetch('http://h/x');
    expect(response.ok).toBe(false);
    await expect(response.text()).resolves.toBe('nope');
  });
});

describe('files kept on disk', () => {
  it('read their bytes through fs and know their size, name and type without reading', async () => {
    const calls = recorder(() => ({ ok: { base64: btoa('h\xe9llo') } }));
    const file = window.__velnorNativeFile('file:///tmp/n%C3%A9.txt', 'né.txt', { type: 'text/plain', size: 6, lastModified: 7000 });
    expect(file).toBeInstanceOf(File);
    expect([file.name, file.type, file.size, file.lastModified]).toEqual(['né.txt', 'text/plain', 6, 7000]);
    expect(calls).toEqual([]);
    expect([...(await file.bytes())]).toEqual([0x68, 0xe9, 0x6c, 0x6c, 0x6f]);
    expect(new Uint8Array(await file.arrayBuffer()).length).toBe(5);
    expect(calls.map((c) => c.args)).toEqual([{ path: 'file:///tmp/n%C3%A9.txt' }, { path: 'file:///tmp/n%C3%A9.txt' }]);
    expect(() => file.slice(0, 1)).toThrow(TypeError);
  });

  it('keep their reference when renamed for a form', () => {
    const renamed = fileAt('/tmp/a\\b.txt', 'a\\b.txt').named('b.txt');
    expect(NativeFile.refOf(renamed)).toBe('/tmp/a\\b.txt');
    expect(renamed.name).toBe('b.txt');
    expect(NativeFile.refOf(new File([], 'plain'))).toBeNull();
  });
});

describe('plugin bindings', () => {
  it('store: absent keys read as undefined, calls carry the store id', async () => {
    const calls = recorder((cmd, args) => {
      if (cmd === 'plugin:store|load') return { ok: 5 };
      if (cmd === 'plugin:store|get') return { ok: args.key === 'auth.user' ? [{ uid: 'u' }, true] : [null, false] };
      return { ok: true };
    });
    const store = await Store.load('velnor-drive.json');
    await expect(store.get('auth.user')).resolves.toEqual({ uid: 'u' });
    await expect(store.get('auth.token')).resolves.toBeUndefined();
    await store.save();
    expect(calls).toEqual([
      { cmd: 'plugin:store|load', args: { path: 'velnor-drive.json' } },
      { cmd: 'plugin:store|get', args: { rid: 5, key: 'auth.user' } },
      { cmd: 'plugin:store|get', args: { rid: 5, key: 'auth.token' } },
      { cmd: 'plugin:store|save', args: { rid: 5 } },
    ]);
  });

  it('maps each helper to its command and arguments', async () => {
    const calls = recorder((cmd) => {
      if (cmd === 'plugin:fs|read_file') return { ok: { base64: btoa('\x01\x02\x03') } };
      if (cmd === 'plugin:credentials|get') return { ok: 'tok' };
      if (cmd === 'plugin:app|identifier') return { ok: 'com.velnor.drive' };
      return { ok: null };
    });
    const bytes = await readFile('/tmp/a.bin');
    expect(bytes).toBeInstanceOf(Uint8Array);
    expect([...bytes]).toEqual([1, 2, 3]);
    await openDialog({ multiple: true, directory: false });
    await openUrl('https://example.org/x');
    await expect(getCredential('auth.token')).resolves.toBe('tok');
    await setCredential('auth.token', 's');
    await deleteCredential('auth.token');
    await expect(getIdentifier()).resolves.toBe('com.velnor.drive');
    expect(calls).toEqual([
      { cmd: 'plugin:fs|read_file', args: { path: '/tmp/a.bin' } },
      { cmd: 'plugin:dialog|open', args: { multiple: true, directory: false } },
      { cmd: 'plugin:opener|open_url', args: { url: 'https://example.org/x' } },
      { cmd: 'plugin:credentials|get', args: { name: 'auth.token' } },
      { cmd: 'plugin:credentials|set', args: { name: 'auth.token', secret: 's' } },
      { cmd: 'plugin:credentials|delete', args: { name: 'auth.token' } },
      { cmd: 'plugin:app|identifier', args: {} },
    ]);
  });
});
