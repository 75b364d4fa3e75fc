import { describe, expect, it, vi } from 'vitest';
import { formatDate, formatSize, formatTime, relativePath } from './format.js';

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    ['', '0 B'],
    ['x', '0 B'],
    [undefined, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    ['2048', '2 KB'],
    [1024 ** 2 - 1, '1024 KB'],
    [1024 ** 2, '1 MB'],
    [1024 ** 3 - 1, '1024 MB'],
    [1234567, '1.18 MB'],
    [1024 ** 4, '1 TB'],
    [1024 ** 5, '1024 TB'],
    [0.5, '0.5 B'],
  ])('%j → %s', (value, text) => {
    expect(formatSize(value)).toBe(text);
  });
});

describe('dates and times (it-IT, UTC in tests)', () => {
  it.each([
    ['2024-03-05T10:00:00Z', '05 mar 2024'],
    ['2023-12-31T23:59:59.000Z', '31 dic 2023'],
    ['not a date', '—'],
  ])('formatDate(%j) → %s', (value, text) => {
    expect(formatDate(value)).toBe(text);
  });

  it.each([
    [null, 'mai'],
    ['', 'mai'],
    [undefined, 'mai'],
    ['2024-03-05T08:07:06+00:00', '08:07:06'],
    ['2024-03-05T18:30:00.123456+00:00', '18:30:00'],
  ])('formatTime(%j) → %s', (value, text) => {
    expect(formatTime(value)).toBe(text);
  });
});

describe('relativePath', () => {
  it.each([
    ['/home/ada/Velnor Drive/docs/a.txt', '/home/ada/Velnor Drive', 'docs/a.txt'],
    ['C:\\Users\\ada\\Velnor Drive\\a.txt', 'C:\\Users\\ada\\Velnor Drive', 'a.txt'],
    ['/home/ada/Velnor Drive', '/home/ada/Velnor Drive', ''],
    ['/elsewhere/x/b.txt', '/home/ada/Velnor Drive', 'b.txt'],
    ['C:\\other\\c.txt', '', 'c.txt'],
    ['/home/ada/Velnor Drive2/d.txt', '/home/ada/Velnor Drive', 'd.txt'],
    ['/home/ada/VELNOR DRIVE/e.txt', '/home/ada/Velnor Drive', 'e.txt'],
    ['/trailing/', '', '/trailing/'],
  ])('%s in %j → %j', (path, folder, text) => {
    expect(relativePath(path, folder)).toBe(text);
  });
});

describe('ICU formatters at the page start', () => {
  // Each formatter made loads ICU's locale data into the web process (about
  // 3 MB); the sign-in screen shows no date, so none is made before one is.
  it('importing the page makes none; the first date or sort makes each once', async () => {
    vi.resetModules();
    const made = { DateTimeFormat: 0, Collator: 0 };
    for (const name of Object.keys(made)) {
      const Real = Intl[name];
      vi.spyOn(Intl, name).mockImplementation(function (...args) {
        made[name] += 1;
        return new Real(...args);
      });
    }
    await import('./App.jsx');
    const format = await import('./format.js');
    const browser = await import('./FileBrowser.jsx');
    expect(made).toEqual({ DateTimeFormat: 0, Collator: 0 });

    expect(format.formatDate('2024-03-05T10:00:00Z')).toBe('05 mar 2024');
    expect(format.formatDate('2024-03-06T10:00:00Z')).toBe('06 mar 2024');
    expect(format.formatTime('2024-03-05T08:07:06+00:00')).toBe('08:07:06');
    const names = browser.sortEntries([{ name: 'b' }, { name: 'a' }, { name: 'c' }]).map((entry) => entry.name);
    expect(names).toEqual(['a', 'b', 'c']);
    browser.sortEntries([{ name: 'y' }, { name: 'x' }]);
    expect(made).toEqual({ DateTimeFormat: 2, Collator: 1 });
  });
});
