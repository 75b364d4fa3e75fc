// Texts of sizes, dates and paths as the page shows them (Italian formats).

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatSize(value) {
  const n = typeof value === 'number' ? value : Number(value);
  if (!n) return '0 B';
  let i = n < 1 ? 0 : Math.min(UNITS.length - 1, Math.floor(Math.log(n) / Math.log(1024)));
  // The logarithm can land a hair off an exact power of 1024.
  while (i > 0 && n < 1024 ** i) i--;
  while (i < UNITS.length - 1 && n >= 1024 ** (i + 1)) i++;
  return `${Number((n / 1024 ** i).toFixed(2))} ${UNITS[i]}`;
}

// A formatter loads ICU's locale data when it is made: that waits for the
// first date shown, not the page's start (the sign-in screen shows none).
export function madeOnFirstUse(make) {
  let made = null;
  return () => (made ??= make());
}

const dateFormat = madeOnFirstUse(
  () => new Intl.DateTimeFormat('it-IT', { day: '2-digit', month: 'short', year: 'numeric' }),
);
const timeFormat = madeOnFirstUse(
  () => new Intl.DateTimeFormat('it-IT', { hour: '2-digit', minute: '2-digit', second: '2-digit' }),
);

// A text that is no date would make the formatter throw and take the whole screen down.
function formatWith(format, value) {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? '—' : format().format(date);
}

export function formatDate(value) {
  return formatWith(dateFormat, value);
}

export function formatTime(value) {
  if (value == null || value === '') return 'mai';
  return formatWith(timeFormat, value);
}

function lastComponent(path) {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}

export function relativePath(path, folder) {
  if (folder && path.startsWith(folder)) {
    const rest = path.slice(folder.length);
    const endsWithSeparator = /[\\/]$/.test(folder);
    // Only a path inside the folder counts, not one of a sibling that shares its prefix.
    if (rest === '' || endsWithSeparator || /^[\\/]/.test(rest)) {
      return rest.replace(/^[\\/]/, '');
    }
  }
  return lastComponent(path) || path;
}

export function fileNameOf(path) {
  return lastComponent(path);
}

// Text for a value from the service or the store that should be text but may
// not be: a number or an object must not take the screen down.
export function asText(value) {
  if (typeof value === 'string') return value;
  if (value == null) return '';
  if (typeof value === 'object') {
    try {
      return JSON.stringify(value) ?? '';
    } catch {
      return String(Object.prototype.toString.call(value));
    }
  }
  return String(value);
}

// A command's refusal arrives as its plain text, a request's failure as an
// error with a message.
export function failureText(failure) {
  if (typeof failure === 'string') return failure;
  return typeof failure?.message === 'string' ? failure.message : '';
}

// Only an error's own message: a plain text refusal from the framework is
// not worded for the user, so the caller's fallback is shown instead.
export function messageOf(error) {
  const message = error?.message;
  return typeof message === 'string' ? message : '';
}
