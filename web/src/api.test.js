import { describe, expect, it, vi } from 'vitest';
import { fileAt } from '@velnor/framework';
import {
  ApiError,
  SERVICE_ORIGIN,
  apiRequest,
  clearSession,
  createFolder,
  getFile,
  listFiles,
  loadToken,
  loadUser,
  login,
  logout,
  setFavorite,
  shareFile,
  trashFile,
  uploadFile,
} from './api.js';
import { installFakeNative, reply } from './test/fakeNative.js';

const O = 'http://127.0.0.1:8787';
const BASE = [
  ['Origin', O],
  ['Referer', `${O}/dashboard/drive`],
];
const AUTH = [...BASE, ['Authorization', 'Bearer tok']];
const JSON_CT = ['Content-Type', 'application/json'];

function signedIn(service = () => reply(200, { json: {} })) {
  return installFakeNative({ credentials: { 'auth.token': 'tok' }, store: { 'auth.user': { uid: 'u' } }, service });
}

async function failureOf(promise) {
  return promise.then(
    () => {
      throw new Error('expected a failure');
    },
    (e) => e,
  );
}

describe('service origin', () => {
  it('defaults to the local service', () => {
    expect(SERVICE_ORIGIN).toBe(O);
  });
});

describe('requests', () => {
  it.each([
    ['listFiles at the top level', () => listFiles(null), 'GET', '/api/drive/files', AUTH, null],
    ['listFiles with an empty id', () => listFiles(''), 'GET', '/api/drive/files', AUTH, null],
    ['listFiles with an id to escape', () => listFiles("a b/c~*'()!é"), 'GET', "/api/drive/files?parentId=a%20b%2Fc~*'()!%C3%A9", AUTH, null],
    ['createFolder at the top level', () => createFolder('Foto', null), 'POST', '/api/drive/files', [JSON_CT, ...AUTH], '{"name":"Foto","parentId":null}'],
    ['createFolder in a folder', () => createFolder('Foto', 'p1'), 'POST', '/api/drive/files', [JSON_CT, ...AUTH], '{"name":"Foto","parentId":"p1"}'],
    ['getFile with the uid unchanged', () => getFile('a b/1'), 'GET', '/api/drive/files/a b/1', AUTH, null],
    ['trashFile', () => trashFile('u1'), 'PUT', '/api/drive/files/u1', [JSON_CT, ...AUTH], '{"isDeleted":true}'],
    ['setFavorite', () => setFavorite('u1', false), 'PUT', '/api/drive/files/u1', [JSON_CT, ...AUTH], '{"isFavorite":false}'],
    ['shareFile', () => shareFile('u1'), 'POST', '/api/drive/share', [JSON_CT, ...AUTH], '{"fileUid":"u1","isPublic":true,"expiresIn":168}'],
    ['logout', () => logout(), 'POST', '/api/auth/logout', AUTH, null],
    [
      'uploadFile of bytes at the top level',
      () => uploadFile(new Uint8Array([104, 105]), 'a.txt', null),
      'POST',
      '/api/drive/files',
      AUTH,
      [{ name: 'file', filename: 'a.txt', type: 'application/octet-stream', content: 'hi' }],
    ],
    [
      'uploadFile of a dropped file into a folder',
      () => uploadFile(new File(['x'], 'orig.txt', { type: 'text/plain' }), 'orig.txt', 'p1'),
      'POST',
      '/api/drive/files',
      AUTH,
      [
        { name: 'file', filename: 'orig.txt', type: 'text/plain', content: 'x' },
        { name: 'parentId', value: 'p1' },
      ],
    ],
  ])('%s', async (_, call, method, path, headers, body) => {
    const native = signedIn();
    await call();
    expect(native.requests[0]).toEqual({ method, url: O + path, headers, body });
  });

  it('replaces a caller header of the same name by the auth headers', async () => {
    const native = signedIn();
    await apiRequest('/api/x', { headers: { origin: 'http://evil', 'X-A': '1' } });
    expect(native.requests[0].headers).toEqual([['X-A', '1'], ...AUTH]);
  });

  it('sends no Authorization once the session is cleared', async () => {
    const native = signedIn();
    await clearSession();
    await listFiles(null);
    expect(native.requests[0].headers).toEqual(BASE);
  });
});

describe('responses of apiRequest', () => {
  it.each([
    ['204 without a body', reply(204), null],
    ['a JSON body', reply(200, { json: { files: [] } }), { files: [] }],
  ])('resolves %s', async (_, response, expected) => {
    signedIn(() => response);
    await expect(listFiles(null)).resolves.toEqual(expected);
  });

  it.each([
    ['a plain-text 500', reply(500, { text: 'boom' }), 'Internal Server Error', 'boom'],
    ['a JSON error', reply(404, { json: { error: 'File non trovato' } }), 'File non trovato', { error: 'File non trovato' }],
    ['an empty error text', reply(403, { json: { error: '' }, statusText: 'Forbidden' }), 'Forbidden', { error: '' }],
    ['a 401 without a body', reply(401), 'Unauthorized', null],
  ])('rejects %s with an ApiError', async (_, response, message, body) => {
    signedIn(() => response);
    const error = await failureOf(listFiles(null));
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ message, status: response.status, body });
  });

  it('passes the plugin’s error text on when the request cannot be sent', async () => {
    installFakeNative({
      credentials: { 'auth.token': 'tok' },
      plugins: { 'plugin:http|fetch_send': () => Promise.reject('dns error') },
    });
    await expect(listFiles(null)).rejects.toBe('dns error');
  });
});

describe('login', () => {
  const user = { uid: 'u9', email: 'ada@velnor.it', name: 'Ada', role: 'admin', plan: 'pro' };

  function service(response) {
    return installFakeNative({ credentials: { 'auth.token': 'old' }, store: {}, service: () => response });
  }

  it('stores the decoded cookie token and the service’s user, without sending Authorization', async () => {
    const native = service(
      reply(200, {
        json: { user },
        headers: [
          ['set-cookie', 'theme=dark; Path=/'],
          ['set-cookie', 'velnor_token=abc%20def; Path=/; HttpOnly'],
        ],
      }),
    );
    await expect(login('ada@velnor.it', 'pw "1"')).resolves.toEqual({ token: 'abc def', user });
    expect(native.requests[0]).toEqual({
      method: 'POST',
      url: `${O}/api/auth/login`,
      headers: [JSON_CT, ...BASE],
      body: '{"email":"ada@velnor.it","password":"pw \\"1\\""}',
    });
    expect(native.state.credentials['auth.token']).toBe('abc def');
    expect(native.state.store).toEqual({ 'auth.user': user });
    expect(native.state.saves).toBe(1);
  });

  it.each([
    ['a body that is not JSON', reply(200, { text: 'ok', headers: [['set-cookie', 'velnor_token=t1']] })],
    ['a body without user', reply(200, { json: {}, headers: [['set-cookie', 'velnor_token=t1; Path=/']] })],
  ])('makes the default user record for %s', async (_, response) => {
    const native = service(response);
    const result = await login('mario.rossi@velnor.it', 'pw');
    const fallback = { uid: '', email: 'mario.rossi@velnor.it', name: 'mario.rossi', role: 'user', plan: 'free' };
    expect(result).toEqual({ token: 't1', user: fallback });
    expect(native.state.store['auth.user']).toEqual(fallback);
  });

  it.each([
    ['an empty cookie value', reply(200, { json: { user }, headers: [['set-cookie', 'velnor_token=; Path=/']] }), 'Login riuscito ma token non disponibile (set-cookie mancante)', 500, null],
    ['no set-cookie', reply(200, { json: { user } }), 'Login riuscito ma token non disponibile (set-cookie mancante)', 500, null],
    ['401 with an error text', reply(401, { json: { error: 'Password errata' } }), 'Password errata', 401, { error: 'Password errata' }],
    ['401 with an empty body', reply(401), 'Credenziali non valide', 401, null],
    ['500 with a body that is not JSON', reply(500, { text: '<html>' }), 'Credenziali non valide', 500, null],
  ])('fails on %s and stores nothing', async (_, response, message, status, body) => {
    const native = service(response);
    const error = await failureOf(login('ada@velnor.it', 'pw'));
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ message, status, body });
    expect(native.state.credentials).toEqual({ 'auth.token': 'old' });
    expect(native.state.store).toEqual({});
  });

  it('fails with the decoding error on a malformed escape and stores nothing', async () => {
    const native = service(reply(200, { json: {}, headers: [['set-cookie', 'velnor_token=%E0%A4%A; Path=/']] }));
    await expect(login('ada@velnor.it', 'pw')).rejects.toBeInstanceOf(URIError);
    expect(native.state.credentials['auth.token']).toBe('old');
  });

  it.each([
    ['a cookie whose name only ends in velnor_token', [['set-cookie', 'old_velnor_token=stale; Path=/']], null],
    ['such a cookie before the real one', [['set-cookie', 'old_velnor_token=stale'], ['set-cookie', 'velnor_token=t3']], 't3'],
    ['a longer name in the same value', [['set-cookie', 'velnor_token_v2=x; Path=/']], null],
    ['an attribute of that name', [['set-cookie', 'a=1; velnor_token=x']], null],
    ['a header folded with a comma', [['set-cookie', 'a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT, velnor_token=t4; Path=/']], 't4'],
    ['the name in another case', [['set-cookie', 'Velnor_Token=x']], null],
  ])('matches the cookie name exactly: %s', async (_, headers, token) => {
    const native = service(reply(200, { json: {}, headers }));
    const outcome = await login('a@b.c', 'pw').then((r) => r.token, (e) => e.status);
    expect(outcome).toBe(token ?? 500);
    expect(native.state.credentials['auth.token']).toBe(token ?? 'old');
  });

  it('keeps a token from running into a following cookie', async () => {
    service(reply(200, { json: {}, headers: [['set-cookie', 'velnor_token=t2'], ['set-cookie', 'b=2']] }));
    await expect(login('a@b.c', 'pw')).resolves.toMatchObject({ token: 't2' });
  });
});

describe('uploads of files kept on disk', () => {
  it.each([
    ['its own name', 'clip.mp4'],
    ['another name', 'renamed.mp4'],
  ])('send the file by reference under %s', async (_, name) => {
    const native = signedIn(() => reply(201));
    await uploadFile(fileAt('/home/ada/clip.mp4', 'clip.mp4', { type: 'video/mp4' }), name, 'p1');
    expect(native.requests[0].body).toEqual([
      { name: 'file', filename: name, type: 'video/mp4', content: '</home/ada/clip.mp4>' },
      { name: 'parentId', value: 'p1' },
    ]);
    expect(native.callsOf('plugin:fs|read_file')).toEqual([]);
  });
});

describe('upload failures', () => {
  it.each([
    ['a JSON error', reply(413, { json: { error: 'File troppo grande' } }), 'File troppo grande', { error: 'File troppo grande' }],
    ['an empty body', reply(500), 'Upload fallito', null],
    ['a body that is not JSON', reply(502, { text: 'bad gateway' }), 'Upload fallito', null],
  ])('rejects %s with an ApiError', async (_, response, message, body) => {
    signedIn(() => response);
    const error = await failureOf(uploadFile(new Uint8Array([1]), 'a', null));
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ message, status: response.status, body });
  });
});

describe('session', () => {
  it.each([
    ['unreachable', () => Promise.reject('connection refused')],
    ['answering 500', () => reply(500)],
  ])('logout clears the session with the service %s', async (_, answer) => {
    const native = installFakeNative({
      credentials: { 'auth.token': 'tok' },
      store: { 'auth.user': { uid: 'u' }, other: 1 },
      plugins: { 'plugin:http|fetch_send': async () => ({ ...(await answer()), headers: [], rid: 0 }) },
    });
    await expect(logout()).resolves.toBeUndefined();
    expect(native.state.credentials).toEqual({});
    expect(native.state.store).toEqual({ other: 1 });
    expect(native.state.saves).toBe(1);
  });

  // Each failing step leaves the others to run; only a token left behind keeps
  // the user signed in at the next start.
  it.each([
    ['the credential deletion', { 'plugin:credentials|delete': () => Promise.reject('keyring locked') }, 'keyring locked', true, { 'auth.token': 'tok' }, { other: 1 }, 1],
    ['the store deletion', { 'plugin:store|delete': () => Promise.reject('store gone') }, 'store gone', false, {}, { 'auth.user': { uid: 'u' }, other: 1 }, 0],
    ['the store file save', { 'plugin:store|save': () => Promise.reject('disk full') }, 'disk full', false, {}, { other: 1 }, 0],
  ])('clearSession clears what it can when %s fails', async (_, plugins, message, tokenKept, credentials, store, saves) => {
    const native = installFakeNative({ credentials: { 'auth.token': 'tok' }, store: { 'auth.user': { uid: 'u' }, other: 1 }, plugins });
    const error = await failureOf(clearSession());
    expect(error).toMatchObject({ message, tokenKept });
    expect(native.state.credentials).toEqual(credentials);
    expect(native.state.store).toEqual(store);
    expect(native.state.saves).toBe(saves);
    await expect(failureOf(logout())).resolves.toMatchObject({ message, tokenKept });
  });

  it('moves a token kept in the store file into the credential storage once', async () => {
    const native = installFakeNative({ store: { 'auth.token': 'legacy', 'auth.user': { uid: 'u' } } });
    await expect(loadToken()).resolves.toBe('legacy');
    expect(native.state.credentials).toEqual({ 'auth.token': 'legacy' });
    expect(native.state.store).toEqual({ 'auth.user': { uid: 'u' } });
    expect(native.state.saves).toBe(1);
    await expect(loadToken()).resolves.toBe('legacy');
    expect(native.state.saves).toBe(1);
  });

  it('asks the credential storage while the store is still being read', async () => {
    let answer;
    const native = installFakeNative({
      credentials: { 'auth.token': 'tok' },
      plugins: { 'plugin:store|get': () => new Promise((resolve) => (answer = resolve)) },
    });
    const token = loadToken();
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'));
    expect(native.callsOf('plugin:credentials|get')).toEqual([{ cmd: 'plugin:credentials|get', args: { name: 'auth.token' } }]);
    answer([null, false]);
    await expect(token).resolves.toBe('tok');
  });

  // The credential storage is asked before the store says whether it still
  // holds the token, so its failure counts only when the store does not.
  it.each([
    ['a token kept in the store file', { 'auth.token': 'legacy' }, { value: 'legacy' }],
    ['no token in the store file', {}, { error: 'keyring locked' }],
  ])('with the credential storage failing to read and %s', async (_, store, outcome) => {
    const native = installFakeNative({
      store,
      plugins: { 'plugin:credentials|get': () => Promise.reject('keyring locked') },
    });
    if (outcome.error) await expect(failureOf(loadToken())).resolves.toBe(outcome.error);
    else await expect(loadToken()).resolves.toBe(outcome.value);
    expect(native.state.credentials).toEqual(outcome.error ? {} : { 'auth.token': outcome.value });
  });

  it.each([
    ['nothing stored', {}, {}, null, null],
    ['an empty token', { 'auth.token': '' }, { 'auth.user': { uid: 'u' } }, null, { uid: 'u' }],
  ])('reads %s as no session', async (_, credentials, store, token, user) => {
    installFakeNative({ credentials, store });
    await expect(loadToken()).resolves.toBe(token);
    await expect(loadUser()).resolves.toEqual(user);
  });
});
