// fetch through the native HTTP plugin: the request leaves from the native side,
// so the page may set Origin/Referer itself and can read every set-cookie.
import { invoke } from './core.js';
import { blobBytes, bytesToBase64, decodeBytes, toBytes } from './base64.js';
import { NativeFile } from './native_file.js';

function isBlob(value) {
  return typeof Blob !== 'undefined' && value instanceof Blob;
}

function headerList(headers) {
  if (!headers) return [];
  if (typeof Headers !== 'undefined' && headers instanceof Headers) {
    return [...headers.entries()];
  }
  if (Array.isArray(headers)) return headers.map(([name, value]) => [String(name), String(value)]);
  return Object.entries(headers).map(([name, value]) => [name, String(value)]);
}

async function encodeBody(body, headers) {
  if (body == null) return null;
  if (typeof FormData !== 'undefined' && body instanceof FormData) {
    const form = [];
    for (const [name, value] of body.entries()) {
      const ref = NativeFile.refOf(value);
      if (typeof value === 'string') {
        form.push({ name, value });
      } else if (ref !== null) {
        // Streamed from disk by the native side; the bytes never come here.
        form.push({ name, filename: value.name || 'blob', type: value.type || 'application/octet-stream', file: ref });
      } else {
        form.push({
          name,
          filename: value.name || 'blob',
          type: value.type || 'application/octet-stream',
          base64: bytesToBase64(await blobBytes(value)),
        });
      }
    }
    return { form };
  }
  if (isBlob(body)) {
    if (body.type && !headers.some(([name]) => name.toLowerCase() === 'content-type')) {
      headers.push(['Content-Type', body.type]);
    }
    return { base64: bytesToBase64(await blobBytes(body)) };
  }
  return { base64: bytesToBase64(toBytes(body)) };
}

export class ResponseHeaders {
  constructor(list) {
    this.list = (list ?? []).map(([name, value]) => [String(name).toLowerCase(), String(value)]);
  }

  get(name) {
    const key = String(name).toLowerCase();
    const values = this.list.filter(([n]) => n === key).map(([, v]) => v);
    return values.length ? values.join(', ') : null;
  }

  has(name) {
    return this.get(name) !== null;
  }

  getSetCookie() {
    return this.list.filter(([n]) => n === 'set-cookie').map(([, v]) => v);
  }

  *entries() {
    const seen = new Set();
    for (const [name, value] of this.list) {
      if (name === 'set-cookie') {
        yield [name, value];
      } else if (!seen.has(name)) {
        seen.add(name);
        yield [name, this.get(name)];
      }
    }
  }

  keys() {
    return [...this.entries()].map(([name]) => name)[Symbol.iterator]();
  }

  forEach(fn) {
    for (const [name, value] of this.entries()) fn(value, name, this);
  }

  [Symbol.iterator]() {
    return this.entries();
  }
}

export class FrameworkResponse {
  constructor({ status, statusText, headers, url }, bytes) {
    this.status = status;
    this.statusText = statusText ?? '';
    this.ok = status >= 200 && status <= 299;
    this.headers = new ResponseHeaders(headers);
    this.url = url ?? '';
    this.bytes = bytes;
  }

  async arrayBuffer() {
    return this.bytes.buffer.slice(this.bytes.byteOffset, this.bytes.byteOffset + this.bytes.byteLength);
  }

  async text() {
    return new TextDecoder().decode(this.bytes);
  }

  async json() {
    return JSON.parse(await this.text());
  }
}

export async function fetch(url, options = {}) {
  const method = (options.method ?? 'GET').toUpperCase();
  const headers = headerList(options.headers);
  const body = await encodeBody(options.body, headers);
  const rid = await invoke('plugin:http|fetch', { method, url: String(url), headers, body });
  let head;
  try {
    head = await invoke('plugin:http|fetch_send', { rid });
  } catch (error) {
    await invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
    throw error;
  }
  // The whole body is read here, so no native resource outlives the call.
  const bodyRid = head.rid ?? rid;
  const bytes = decodeBytes(await invoke('plugin:http|fetch_read_body', { rid: bodyRid }));
  return new FrameworkResponse(head, bytes);
}
