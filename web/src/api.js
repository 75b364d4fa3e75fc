// The page's own client of the service API and its memory of the session.
// Requests go through the framework's HTTP plugin, never the web view's fetch.
import { NativeFile, Store, deleteCredential, fetch, getCredential, setCredential } from '@velnor/framework';
import { failureText } from './format.js';

export const SERVICE_ORIGIN = (import.meta.env.VITE_SERVICE_ORIGIN || 'http://127.0.0.1:8787').replace(/\/+$/, '');

const STORE_FILE = 'velnor-drive.json';
const TOKEN_KEY = 'auth.token';
const USER_KEY = 'auth.user';

export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

let storePromise = null;

function openStore() {
  storePromise ??= Store.load(STORE_FILE).catch((error) => {
    storePromise = null;
    throw error;
  });
  return storePromise;
}

// Older builds kept the token in the store file; it moves to the credential
// storage the first time it is seen.
async function takeTokenFromStore(store) {
  const legacy = await store.get(TOKEN_KEY);
  if (legacy === undefined) return null;
  const token = typeof legacy === 'string' && legacy !== '' ? legacy : null;
  if (token) await setCredential(TOKEN_KEY, token);
  await store.delete(TOKEN_KEY);
  await store.save();
  return token;
}

export async function loadToken() {
  // The credential storage answers over D-Bus, the slowest of these steps: it
  // is asked while the store is read, and its answer waits unused when the
  // store still held the token.
  const credential = getCredential(TOKEN_KEY);
  credential.catch(() => {});
  const store = await openStore();
  const moved = await takeTokenFromStore(store);
  if (moved) return moved;
  const token = await credential;
  return typeof token === 'string' && token !== '' ? token : null;
}

export async function loadUser() {
  const store = await openStore();
  return (await store.get(USER_KEY)) ?? null;
}

let remembered = true;

// False after a sign-in that the desktop's credential storage did not take:
// its token is held for this run only.
export function sessionRemembered() {
  return remembered;
}

export async function saveSession(token, user) {
  const store = await openStore();
  const kept = await setCredential(TOKEN_KEY, token);
  remembered = kept?.remembered !== false;
  await store.set(USER_KEY, user);
  await store.save();
}

// The failure of clearSession, with the message of its first failing step.
export class SessionClearError extends Error {
  constructor(message, tokenKept) {
    super(message);
    this.name = 'SessionClearError';
    this.tokenKept = tokenKept;
  }
}

// Every step is tried even when an earlier one fails, so that as little of the
// session as possible survives; `tokenKept` tells whether the user is still
// signed in at the next start.
export async function clearSession() {
  const failures = [];
  let tokenKept = false;
  try {
    await deleteCredential(TOKEN_KEY);
  } catch (failure) {
    tokenKept = true;
    failures.push(failure);
  }
  try {
    const store = await openStore();
    await store.delete(USER_KEY);
    await store.save();
  } catch (failure) {
    failures.push(failure);
  }
  if (failures.length > 0) throw new SessionClearError(failureText(failures[0]), tokenKept);
}

export function baseHeaders() {
  return {
    Origin: SERVICE_ORIGIN,
    Referer: `${SERVICE_ORIGIN}/dashboard/drive`,
  };
}

export async function authHeaders() {
  const token = await loadToken();
  return token ? { ...baseHeaders(), Authorization: `Bearer ${token}` } : baseHeaders();
}

// The caller's headers first, with any of the same name (in any case) replaced.
function withAuth(callerHeaders, auth) {
  const names = new Set(Object.keys(auth).map((name) => name.toLowerCase()));
  const merged = {};
  for (const [name, value] of Object.entries(callerHeaders ?? {})) {
    if (!names.has(name.toLowerCase())) merged[name] = value;
  }
  return { ...merged, ...auth };
}

function errorText(body) {
  if (body && typeof body === 'object' && !Array.isArray(body) && typeof body.error === 'string' && body.error !== '') {
    return body.error;
  }
  return null;
}

function parseOrNull(text) {
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function hasId(id) {
  return typeof id === 'string' && id !== '';
}

const JSON_HEADERS = { 'Content-Type': 'application/json' };

export async function apiRequest(path, options = {}) {
  const headers = withAuth(options.headers, await authHeaders());
  const response = await fetch(SERVICE_ORIGIN + path, {
    method: options.method ?? 'GET',
    headers,
    body: options.body,
  });
  const text = await response.text();
  let body = null;
  if (text !== '') {
    try {
      body = JSON.parse(text);
    } catch {
      body = text;
    }
  }
  if (!response.ok) {
    throw new ApiError(errorText(body) ?? response.statusText, response.status, body);
  }
  return body;
}

// The value of the first velnor_token cookie that has one, looked for in each
// set-cookie value on its own so that a value never runs into the next cookie.
// The name must stand where a cookie starts (the value's start, or after the
// comma of a folded header), so "old_velnor_token" is another cookie.
const TOKEN_COOKIE = /(?:^|,)[ \t]*velnor_token=([^;]+)/;

function tokenFromCookies(values) {
  for (const value of values) {
    const match = TOKEN_COOKIE.exec(value);
    if (match) return decodeURIComponent(match[1]);
  }
  return null;
}

function defaultUser(email) {
  const at = email.indexOf('@');
  return { uid: '', email, name: at === -1 ? email : email.slice(0, at), role: 'user', plan: 'free' };
}

export async function login(email, password) {
  const response = await fetch(`${SERVICE_ORIGIN}/api/auth/login`, {
    method: 'POST',
    headers: { ...JSON_HEADERS, ...baseHeaders() },
    body: JSON.stringify({ email, password }),
  });
  const body = parseOrNull(await response.text());
  if (!response.ok) {
    throw new ApiError(errorText(body) ?? 'Credenziali non valide', response.status, body);
  }
  const token = tokenFromCookies(response.headers.getSetCookie());
  if (!token) {
    throw new ApiError('Login riuscito ma token non disponibile (set-cookie mancante)', 500, null);
  }
  const user = body && typeof body === 'object' && body.user != null ? body.user : defaultUser(email);
  await saveSession(token, user);
  return { token, user };
}

export async function logout() {
  try {
    await apiRequest('/api/auth/logout', { method: 'POST' });
  } catch {
    // The session ends here whatever the service answered.
  }
  await clearSession();
}

export function listFiles(parentId) {
  const query = hasId(parentId) ? `?parentId=${encodeURIComponent(parentId)}` : '';
  return apiRequest(`/api/drive/files${query}`);
}

export function createFolder(name, parentId) {
  return apiRequest('/api/drive/files', {
    method: 'POST',
    headers: JSON_HEADERS,
    body: JSON.stringify({ name, parentId: hasId(parentId) ? parentId : null }),
  });
}

export function getFile(uid) {
  return apiRequest(`/api/drive/files/${uid}`);
}

export async function trashFile(uid) {
  await apiRequest(`/api/drive/files/${uid}`, {
    method: 'PUT',
    headers: JSON_HEADERS,
    body: JSON.stringify({ isDeleted: true }),
  });
}

export async function setFavorite(uid, isFavorite) {
  await apiRequest(`/api/drive/files/${uid}`, {
    method: 'PUT',
    headers: JSON_HEADERS,
    body: JSON.stringify({ isFavorite }),
  });
}

// A file kept on disk by the native side goes into the form as itself, under
// the name given, so that it is sent by reference and not read here.
function filePart(content, fileName) {
  if (content instanceof NativeFile) return [content.name === fileName ? content : content.named(fileName)];
  return [content instanceof Blob ? content : new Blob([content]), fileName];
}

export async function uploadFile(content, fileName, parentId) {
  const form = new FormData();
  form.append('file', ...filePart(content, fileName));
  if (hasId(parentId)) form.append('parentId', parentId);
  const response = await fetch(`${SERVICE_ORIGIN}/api/drive/files`, {
    method: 'POST',
    headers: await authHeaders(),
    body: form,
  });
  if (!response.ok) {
    const body = parseOrNull(await response.text());
    throw new ApiError(errorText(body) ?? 'Upload fallito', response.status, body);
  }
}

export function shareFile(uid) {
  return apiRequest('/api/drive/share', {
    method: 'POST',
    headers: JSON_HEADERS,
    body: JSON.stringify({ fileUid: uid, isPublic: true, expiresIn: 168 }),
  });
}
