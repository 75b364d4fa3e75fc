// Thin bindings of the native plugins the page uses.
import { invoke } from './core.js';
import { decodeBytes } from './base64.js';

// null when cancelled; a path, or a list of paths when `multiple`.
export function openDialog({ multiple = false, directory = false, title, defaultPath } = {}) {
  const args = { multiple, directory };
  if (title !== undefined) args.title = title;
  if (defaultPath !== undefined) args.defaultPath = defaultPath;
  return invoke('plugin:dialog|open', args);
}

export async function readFile(path) {
  return decodeBytes(await invoke('plugin:fs|read_file', { path }));
}

export async function openUrl(url, openWith) {
  const args = { url: String(url) };
  if (openWith !== undefined) args.with = openWith;
  await invoke('plugin:opener|open_url', args);
}

export async function openPath(path, openWith) {
  const args = { path };
  if (openWith !== undefined) args.with = openWith;
  await invoke('plugin:opener|open_path', args);
}

export async function revealItemInDir(path) {
  await invoke('plugin:opener|reveal_item_in_dir', { path });
}

// The operating system's per-user credential storage; null when none is stored.
export function getCredential(name) {
  return invoke('plugin:credentials|get', { name });
}

// Resolves to { remembered }: false when the desktop has no credential
// storage to take the secret, which is then kept for this run only.
export async function setCredential(name, secret) {
  const kept = await invoke('plugin:credentials|set', { name, secret });
  return { remembered: kept?.remembered !== false };
}

export async function deleteCredential(name) {
  await invoke('plugin:credentials|delete', { name });
}

export function getName() {
  return invoke('plugin:app|name');
}

export function getVersion() {
  return invoke('plugin:app|version');
}

export function getIdentifier() {
  return invoke('plugin:app|identifier');
}
