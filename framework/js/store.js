// Key-value store kept by the native side in one JSON file of the app data folder.
import { invoke } from './core.js';

export class Store {
  constructor(rid, path) {
    this.rid = rid;
    this.path = path;
  }

  static async load(path, options = {}) {
    const rid = await invoke('plugin:store|load', { path, ...options });
    return new Store(rid, path);
  }

  call(name, args = {}) {
    return invoke(`plugin:store|${name}`, { rid: this.rid, ...args });
  }

  // undefined when the key is absent.
  async get(key) {
    const [value, exists] = await this.call('get', { key });
    return exists ? value : undefined;
  }

  async set(key, value) {
    await this.call('set', { key, value });
  }

  delete(key) {
    return this.call('delete', { key });
  }

  has(key) {
    return this.call('has', { key });
  }

  keys() {
    return this.call('keys');
  }

  values() {
    return this.call('values');
  }

  entries() {
    return this.call('entries');
  }

  length() {
    return this.call('length');
  }

  async clear() {
    await this.call('clear');
  }

  async reset() {
    await this.call('reset');
  }

  async save() {
    await this.call('save');
  }

  async reload() {
    await this.call('reload');
  }
}
