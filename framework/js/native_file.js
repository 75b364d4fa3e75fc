// A File whose bytes stay on disk on the native side: a file dropped on the
// window or picked in the file dialog. Sent in a form through `fetch`, it
// travels by reference and the HTTP plugin streams it from disk, so a large
// file never passes through the page or the bridge. Reading it here (text(),
// arrayBuffer(), bytes(), stream()) fetches its bytes through plugin:fs.
//
// The reference is private to this object: a copy made by the platform (for
// instance FormData.append with a file name of its own) is an empty File, so
// rename with `named` instead.
import { invoke } from './core.js';
import { decodeBytes } from './base64.js';

const NativeFileBase = typeof File === 'undefined' ? class {} : File;

export class NativeFile extends NativeFileBase {
  #ref;
  #size;

  // `size` is only known for dropped files; for a path from the dialog it is NaN.
  constructor(ref, name, { type = '', lastModified, size = NaN } = {}) {
    super([], name, { type, lastModified });
    this.#ref = String(ref);
    this.#size = Number(size);
  }

  static refOf(file) {
    return file instanceof NativeFile ? file.#ref : null;
  }

  get size() {
    return this.#size;
  }

  named(name) {
    return new NativeFile(this.#ref, name, { type: this.type, lastModified: this.lastModified, size: this.#size });
  }

  async bytes() {
    return decodeBytes(await invoke('plugin:fs|read_file', { path: this.#ref }));
  }

  async arrayBuffer() {
    const bytes = await this.bytes();
    return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  }

  async text() {
    return new TextDecoder().decode(await this.bytes());
  }

  stream() {
    const file = this;
    return new ReadableStream({
      async start(controller) {
        controller.enqueue(await file.bytes());
        controller.close();
      },
    });
  }

  slice() {
    throw new TypeError('a file kept on disk cannot be sliced in the page');
  }
}

// A picked file, named as the page shows it.
export function fileAt(path, name, options) {
  return new NativeFile(path, name, options);
}

// The drop bridge builds dropped files through this.
export function installDropFactory(target = globalThis) {
  target.__velnorNativeFile = (ref, name, meta) => new NativeFile(ref, name, meta);
}
