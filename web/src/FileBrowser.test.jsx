import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import FileBrowser from './FileBrowser.jsx';
import { installFakeNative, reply } from './test/fakeNative.js';

const user = { uid: 'u1', email: 'ada@velnor.it', name: 'Ada', role: 'user', plan: 'free' };
const day = '2024-03-05T10:00:00Z';

function file(uid, name, extra = {}) {
  return { uid, name, type: 'file', size: 10, updatedAt: day, isFavorite: false, mimeType: 'text/plain', version: 1, ...extra };
}
function folder(uid, name, extra = {}) {
  return { uid, name, type: 'folder', size: 0, updatedAt: day, isFavorite: false, _count: { children: 0 }, ...extra };
}
function listing(files, { breadcrumb = [], storage = { used: 2048, limit: 1024 ** 3, percentage: 12.4 } } = {}) {
  return { files, breadcrumb, storage };
}

const isListing = (r) => r.method === 'GET' && new URL(r.url).pathname === '/api/drive/files';

function setup({ listings = { '': listing([]) }, service, plugins } = {}) {
  const onLogout = vi.fn();
  const native = installFakeNative({
    credentials: { 'auth.token': 'tok' },
    store: { 'auth.user': user },
    plugins,
    service: (request) => {
      const url = new URL(request.url);
      if (isListing(request)) {
        const answer = listings[url.searchParams.get('parentId') ?? ''];
        return typeof answer === 'function' ? answer(request) : reply(200, { json: answer });
      }
      return service?.(request, url) ?? reply(200, { json: {} });
    },
  });
  render(<FileBrowser user={user} onLogout={onLogout} />);
  const listed = () => native.requests.filter(isListing).map((r) => new URL(r.url).searchParams.get('parentId'));
  const others = () => native.requests.filter((r) => !isListing(r));
  return { native, onLogout, listed, others };
}

// Answers a little later, so that the screen draws every toast in between.
function later(response) {
  return new Promise((resolve) => setTimeout(() => resolve(response), 5));
}

// Every text the toast showed, in order.
function recordToasts() {
  const seen = [];
  const observer = new MutationObserver(() => {
    const toast = document.querySelector('.toast');
    const text = toast ? `${toast.className.replace('toast ', '')}: ${toast.textContent}` : null;
    if (text && seen[seen.length - 1] !== text) seen.push(text);
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  return seen;
}

function rowNames() {
  return [...document.querySelectorAll('tbody tr')].map((tr) => tr.querySelector('.name').textContent);
}

function row(name) {
  return screen.getByText(name, { selector: '.name' }).closest('tr');
}

let clipboard;
beforeEach(() => {
  clipboard = { writeText: vi.fn(async () => {}) };
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('listing', () => {
  it('shows folders first, each group in collation order, equal names in listing order', async () => {
    setup({
      listings: {
        '': listing([
          file('f1', 'b.txt'),
          folder('d1', 'Zeta'),
          file('f2', 'Ä.txt', { size: '2048' }),
          file('f3', 'A\u0308.txt', { size: 'x' }),
          file('f4', 'a.txt', { size: 1024 ** 2 - 1, isFavorite: true }),
          folder('d2', 'alfa'),
        ]),
      },
    });
    await screen.findByText('Zeta');
    expect(rowNames()).toEqual(['alfa', 'Zeta', 'a.txt', 'Ä.txt', 'A\u0308.txt', 'b.txt']);
    const cells = (name) => [...row(name).querySelectorAll('td')].slice(1, 3).map((td) => td.textContent);
    expect(cells('Zeta')).toEqual(['—', '05 mar 2024']);
    expect(cells('Ä.txt')).toEqual(['2 KB', '05 mar 2024']);
    expect(cells('A\u0308.txt')).toEqual(['0 B', '05 mar 2024']);
    expect(cells('a.txt')).toEqual(['1024 KB', '05 mar 2024']);
    const titles = (name) => within(row(name)).getAllByRole('button').map((b) => b.title);
    expect(titles('Zeta')).toEqual(['Preferiti', 'Condividi (copia link)', 'Cestina']);
    expect(titles('a.txt')).toEqual(['Preferiti', 'Scarica', 'Condividi (copia link)', 'Cestina']);
    expect(row('a.txt').querySelector('.row-name .lucide-star')).toBeTruthy();
    expect(within(row('a.txt')).getByTitle('Preferiti').querySelector('.lucide-star-off')).toBeTruthy();
    expect(row('b.txt').querySelector('.row-name .lucide-star')).toBeNull();
  });

  it('shows the loading line, then the empty folder', async () => {
    let answer;
    setup({ listings: { '': () => new Promise((resolve) => (answer = resolve)) } });
    expect(screen.getByText('Caricamento…')).toBeTruthy();
    expect(screen.queryByText('Cartella vuota')).toBeNull();
    await waitFor(() => expect(answer).toBeTypeOf('function'));
    answer(reply(200, { json: listing([]) }));
    expect(await screen.findByText('Cartella vuota')).toBeTruthy();
    expect(screen.getByText('Trascina qui i file o clicca "Carica file".')).toBeTruthy();
    expect(document.querySelector('table')).toBeNull();
  });

  it.each([
    [99.5, '100'],
    [250, '100'],
    [12.4, '12'],
  ])('storage share %s → %s%%', async (percentage, shown) => {
    setup({ listings: { '': listing([], { storage: { used: 1536, limit: 1024 ** 3, percentage } }) } });
    expect(await screen.findByText(`${shown}% usato`)).toBeTruthy();
    expect(document.querySelector('.storage .bar > div').style.width).toBe(`${shown}%`);
    expect(screen.getByText('1.5 KB di 1 GB')).toBeTruthy();
  });

  it('moves through folders and crumbs, loading only for a new folder', async () => {
    const { listed } = setup({
      listings: {
        '': listing([folder('d1', 'Foto')]),
        d1: listing([folder('d2', 'Mare')], { breadcrumb: [{ uid: 'd1', name: 'Foto' }] }),
        d2: listing([file('f1', 'onda.jpg')], { breadcrumb: [{ uid: 'd1', name: 'Foto' }, { uid: 'd2', name: 'Mare' }] }),
      },
    });
    fireEvent.doubleClick(await screen.findByText('Foto'));
    fireEvent.doubleClick(await screen.findByText('Mare', { selector: '.name' }));
    await screen.findByText('onda.jpg');
    fireEvent.click(screen.getByText('Mare', { selector: '.crumb' }));
    fireEvent.click(screen.getByTitle('Aggiorna'));
    await waitFor(() => expect(listed()).toEqual([null, 'd1', 'd2', 'd2']));
    fireEvent.click(screen.getByText('Foto', { selector: '.crumb' }));
    await screen.findByText('Mare', { selector: '.name' });
    fireEvent.click(screen.getByText('I miei file', { selector: '.crumb' }));
    await screen.findByText('Foto', { selector: '.name' });
    fireEvent.click(screen.getByText('I miei file', { selector: '.crumb' }));
    fireEvent.click(document.querySelector('.sidebar .nav'));
    await waitFor(() => expect(listed()).toEqual([null, 'd1', 'd2', 'd2', 'd1', null]));
  });

  it('returns to the sign-in screen on a 401 without a toast', async () => {
    const { onLogout } = setup({ listings: { '': () => reply(401, { json: { error: 'Sessione scaduta' } }) } });
    await waitFor(() => expect(onLogout).toHaveBeenCalledTimes(1));
    expect(document.querySelector('.toast')).toBeNull();
  });

  it('keeps the last listing and raises a toast on another failure', async () => {
    let fail = false;
    setup({ listings: { '': () => (fail ? reply(500, { text: 'oops' }) : reply(200, { json: listing([file('f1', 'a.txt')]) })) } });
    await screen.findByText('a.txt');
    fail = true;
    fireEvent.click(screen.getByTitle('Aggiorna'));
    expect(await screen.findByText('Internal Server Error')).toBeTruthy();
    expect(document.querySelector('.toast').className).toBe('toast err');
    expect(screen.getByText('a.txt')).toBeTruthy();
  });
});

describe('listings that are not what they should be', () => {
  it('shows names and crumbs that are not text as text', async () => {
    setup({
      listings: {
        '': listing([file('f1', { first: 'A' }), file('f2', 42), file('f3', null), folder('d1', ['x'])], {
          breadcrumb: [{ uid: 'c1', name: { deep: true } }],
        }),
      },
    });
    expect(await screen.findByText('{"first":"A"}')).toBeTruthy();
    expect(rowNames()).toEqual(['["x"]', '', '{"first":"A"}', '42']);
    expect(screen.getByText('{"deep":true}', { selector: '.crumb' })).toBeTruthy();
    vi.spyOn(window, 'confirm').mockReturnValue(false);
    fireEvent.click(within(row('42')).getByTitle('Cestina'));
    expect(window.confirm).toHaveBeenCalledWith('Spostare "42" nel cestino?');
  });

  it('leaves out entries that are no records', async () => {
    setup({ listings: { '': { ...listing([file('f1', 'a.txt')]), files: [null, 7, 'x', file('f1', 'a.txt')] } } });
    await screen.findByText('a.txt');
    expect(rowNames()).toEqual(['a.txt']);
  });

  // A 200 that is no listing is a failure like any other: toast, last rows kept.
  it.each([
    ['a text body', reply(200, { text: '<html>maintenance</html>' })],
    ['no body', reply(204)],
    ['an empty object', reply(200, { json: {} })],
    ['files that are no list', reply(200, { json: { files: 'none', breadcrumb: [] } })],
    ['no breadcrumb', reply(200, { json: { files: [] } })],
    ['a list', reply(200, { json: [] })],
  ])('answered 200 with %s', async (_, broken) => {
    let fail = false;
    setup({ listings: { '': () => (fail ? broken : reply(200, { json: listing([file('f1', 'a.txt')]) })) } });
    await screen.findByText('a.txt');
    fail = true;
    fireEvent.click(screen.getByTitle('Aggiorna'));
    expect(await screen.findByText('Errore caricamento')).toBeTruthy();
    expect(document.querySelector('.toast').className).toBe('toast err');
    expect(rowNames()).toEqual(['a.txt']);
    expect(screen.queryByText('Cartella vuota')).toBeNull();
  });
});

describe('uploads', () => {
  function uploads(native) {
    return native.requests
      .filter((r) => r.method === 'POST')
      .map((r) => ({ file: r.body[0].filename, content: r.body[0].content, type: r.body[0].type, parentId: r.body[1]?.value ?? null }));
  }

  // Picked files go by reference: the native side reads them from disk while
  // sending, so a file it cannot read fails that upload.
  it('sends the picked files one after another and reloads once, going on after a failure', async () => {
    const toasts = recordToasts();
    const { native, listed } = setup({
      plugins: {
        'plugin:dialog|open': () => ['/home/ada/a.txt', 'C:\\Users\\ada\\bad.bin', '/home/ada/c.txt', '/home/ada/dir/'],
      },
      service: (request) => {
        const name = request.body[0].filename;
        if (name === 'bad.bin') return later(null).then(() => Promise.reject('cannot open C:\\Users\\ada\\bad.bin'));
        return later(name === 'c.txt' ? reply(413, { json: { error: 'Troppo grande' } }) : reply(201));
      },
    });
    await screen.findByText('Cartella vuota');
    fireEvent.click(screen.getByRole('button', { name: 'Carica file' }));
    await waitFor(() => expect(listed()).toEqual([null, null]));
    expect(uploads(native)).toEqual([
      { file: 'a.txt', content: '</home/ada/a.txt>', type: 'application/octet-stream', parentId: null },
      { file: 'bad.bin', content: '<C:\\Users\\ada\\bad.bin>', type: 'application/octet-stream', parentId: null },
      { file: 'c.txt', content: '</home/ada/c.txt>', type: 'application/octet-stream', parentId: null },
      { file: 'file', content: '</home/ada/dir/>', type: 'application/octet-stream', parentId: null },
    ]);
    expect(native.callsOf('plugin:fs|read_file')).toEqual([]);
    expect(native.callsOf('plugin:dialog|open')[0].args).toEqual({ multiple: true, directory: false });
    expect(toasts).toEqual([
      'ok: Caricato: a.txt',
      'err: Upload fallito (bad.bin): ',
      'err: Upload fallito (c.txt): Troppo grande',
      'ok: Caricato: file',
    ]);
  });

  it.each([
    ['cancelled', null, 0],
    ['an empty list', [], 1],
  ])('a dialog %s uploads nothing', async (_, picked, reloads) => {
    const { native, listed } = setup({ plugins: { 'plugin:dialog|open': () => picked } });
    await screen.findByText('Cartella vuota');
    fireEvent.click(screen.getByRole('button', { name: 'Carica file' }));
    await waitFor(() => expect(native.callsOf('plugin:dialog|open')).toHaveLength(1));
    await act(async () => {});
    expect(listed()).toHaveLength(1 + reloads);
    expect(uploads(native)).toEqual([]);
  });

  it('disables the button and names the file while it uploads', async () => {
    let answer;
    setup({
      plugins: { 'plugin:dialog|open': () => '/tmp/one.txt' },
      service: () => new Promise((resolve) => (answer = resolve)),
    });
    await screen.findByText('Cartella vuota');
    fireEvent.click(screen.getByRole('button', { name: 'Carica file' }));
    const button = await screen.findByRole('button', { name: 'Carico one.txt' });
    expect(button.disabled).toBe(true);
    answer(reply(201));
    expect((await screen.findByRole('button', { name: 'Carica file' })).disabled).toBe(false);
  });

  it('uploads into the folder shown when the tray asks, with one subscription at a time', async () => {
    const { native } = setup({
      listings: { '': listing([folder('d1', 'Foto')]), d1: listing([], { breadcrumb: [{ uid: 'd1', name: 'Foto' }] }) },
      plugins: { 'plugin:dialog|open': () => ['/tmp/x.png'] },
      service: () => reply(201),
    });
    fireEvent.doubleClick(await screen.findByText('Foto'));
    await screen.findByText('Cartella vuota');
    await waitFor(() => expect(native.listening('tray:upload')).toBe(1));
    expect(native.callsOf('plugin:event|unlisten')).toHaveLength(1);
    act(() => native.emit('tray:upload', null));
    await waitFor(() => expect(uploads(native)).toEqual([{ file: 'x.png', content: '</tmp/x.png>', type: 'application/octet-stream', parentId: 'd1' }]));
  });

  it('counts the drag depth and shows the overlay only for drags that carry files', async () => {
    const { native, listed } = setup({ listings: { '': listing([file('f1', 'a.txt')]) } });
    await screen.findByText('a.txt');
    const app = document.querySelector('.app');
    const overlay = () => document.querySelector('.drop-overlay');
    const files = { types: ['Files'] };

    fireEvent.dragEnter(app, { dataTransfer: { types: ['text/plain'] } });
    expect(overlay()).toBeNull();
    fireEvent.dragLeave(app);

    fireEvent.dragEnter(app, { dataTransfer: files });
    fireEvent.dragEnter(document.querySelector('.sidebar'), { dataTransfer: files });
    fireEvent.dragLeave(app);
    expect(overlay().textContent).toBe('Rilascia per caricare in questa cartella');
    fireEvent.dragEnter(screen.getByText('a.txt'), { dataTransfer: files });
    fireEvent.dragLeave(document.querySelector('.sidebar'));
    fireEvent.dragLeave(screen.getByText('a.txt'));
    expect(overlay()).toBeNull();
    // More leaves than enters must not leave the count below zero.
    fireEvent.dragLeave(app);
    fireEvent.dragEnter(app, { dataTransfer: files });
    expect(overlay()).toBeTruthy();

    fireEvent.drop(app, { dataTransfer: { types: ['text/plain'], files: [] } });
    expect(overlay()).toBeNull();
    await act(async () => {});
    expect(listed()).toEqual([null]);
    expect(native.requests).toHaveLength(1);
  });

  it('uploads dropped files with their own type, then reloads once', async () => {
    const toasts = recordToasts();
    const { native, listed } = setup({ service: () => later(reply(201)) });
    await screen.findByText('Cartella vuota');
    const dropped = [new File(['hello'], 'a.txt', { type: 'text/plain' }), new File(['\x01'], 'b.bin')];
    fireEvent.dragEnter(document.querySelector('.app'), { dataTransfer: { types: ['Files'] } });
    fireEvent.drop(document.querySelector('.content'), { dataTransfer: { types: ['Files'], files: dropped } });
    expect(document.querySelector('.drop-overlay')).toBeNull();
    await waitFor(() => expect(listed()).toEqual([null, null]));
    expect(uploads(native)).toEqual([
      { file: 'a.txt', content: 'hello', type: 'text/plain', parentId: null },
      { file: 'b.bin', content: '\x01', type: 'application/octet-stream', parentId: null },
    ]);
    expect(toasts).toEqual(['ok: Caricato: a.txt', 'ok: Caricato: b.bin']);
  });

  it('sends dropped files kept on disk by reference under their own names and types', async () => {
    const { native, listed } = setup({ service: () => reply(201) });
    await screen.findByText('Cartella vuota');
    const make = window.__velnorNativeFile;
    const dropped = [
      make('file:///home/ada/big%20video.mp4', 'big video.mp4', { type: 'video/mp4', size: 100 * 1024 ** 2 }),
      make('file:///home/ada/notes', 'notes', { type: '', size: 3 }),
    ];
    fireEvent.drop(document.querySelector('.content'), { dataTransfer: { types: ['Files'], files: dropped } });
    await waitFor(() => expect(listed()).toEqual([null, null]));
    expect(uploads(native)).toEqual([
      { file: 'big video.mp4', content: '<file:///home/ada/big%20video.mp4>', type: 'video/mp4', parentId: null },
      { file: 'notes', content: '<file:///home/ada/notes>', type: 'application/octet-stream', parentId: null },
    ]);
    expect(native.callsOf('plugin:fs|read_file')).toEqual([]);
  });
});

describe('actions', () => {
  const oneFile = () => ({ '': listing([file('f1', 'a.txt', { isFavorite: true }), folder('d1', 'Foto')]) });

  it.each([
    ['cancelled', null],
    ['blank', '   '],
  ])('a folder prompt answered %s creates nothing', async (_, answer) => {
    vi.spyOn(window, 'prompt').mockReturnValue(answer);
    const { others, listed } = setup({ listings: oneFile() });
    await screen.findByText('a.txt');
    fireEvent.click(screen.getByRole('button', { name: 'Cartella' }));
    expect(window.prompt).toHaveBeenCalledWith('Nome cartella');
    await act(async () => {});
    expect(others()).toEqual([]);
    expect(listed()).toEqual([null]);
  });

  it('creates a trimmed folder in the current folder and reloads', async () => {
    vi.spyOn(window, 'prompt').mockReturnValue('  Viaggi ');
    const { others, listed } = setup({ listings: oneFile() });
    await screen.findByText('a.txt');
    fireEvent.click(screen.getByRole('button', { name: 'Cartella' }));
    expect(await screen.findByText('Cartella creata')).toBeTruthy();
    expect(others().map((r) => r.body)).toEqual(['{"name":"Viaggi","parentId":null}']);
    await waitFor(() => expect(listed()).toEqual([null, null]));
  });

  it.each([
    ['refused', false, [], 1],
    ['confirmed', true, ['PUT /api/drive/files/f1 {"isDeleted":true}'], 2],
  ])('trash %s', async (_, yes, sent, loads) => {
    vi.spyOn(window, 'confirm').mockReturnValue(yes);
    const { others, listed } = setup({ listings: oneFile() });
    await screen.findByText('a.txt');
    fireEvent.click(within(row('a.txt')).getByTitle('Cestina'));
    expect(window.confirm).toHaveBeenCalledWith('Spostare "a.txt" nel cestino?');
    if (yes) expect(await screen.findByText('Spostato nel cestino')).toBeTruthy();
    await waitFor(() => expect(listed()).toHaveLength(loads));
    expect(others().map((r) => `${r.method} ${new URL(r.url).pathname} ${r.body}`)).toEqual(sent);
  });

  it('toggles the favourite mark and reloads without a toast; a failure is a toast', async () => {
    let fail = false;
    const { others, listed } = setup({
      listings: oneFile(),
      service: () => (fail ? Promise.reject('offline') : reply(200)),
    });
    await screen.findByText('a.txt');
    fireEvent.click(within(row('a.txt')).getByTitle('Preferiti'));
    fireEvent.click(within(row('Foto')).getByTitle('Preferiti'));
    await waitFor(() => expect(listed()).toHaveLength(3));
    expect(others().map((r) => `${new URL(r.url).pathname} ${r.body}`)).toEqual([
      '/api/drive/files/f1 {"isFavorite":false}',
      '/api/drive/files/d1 {"isFavorite":true}',
    ]);
    expect(document.querySelector('.toast')).toBeNull();
    fail = true;
    fireEvent.click(within(row('a.txt')).getByTitle('Preferiti'));
    expect(await screen.findByText('Errore')).toBeTruthy();
  });

  it.each([
    ['a link', { shareUrl: 'https://velnor.it/s/abc' }, 'Link copiato negli appunti', ['https://velnor.it/s/abc']],
    ['no link', {}, 'Link non generato', []],
    ['an empty link', { shareUrl: '' }, 'Link non generato', []],
  ])('share with %s', async (_, answer, text, copied) => {
    const { others } = setup({ listings: oneFile(), service: () => reply(200, { json: answer }) });
    await screen.findByText('a.txt');
    fireEvent.click(within(row('Foto')).getByTitle('Condividi (copia link)'));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(others()[0].body).toBe('{"fileUid":"d1","isPublic":true,"expiresIn":168}');
    expect(clipboard.writeText.mock.calls.map(([t]) => t)).toEqual(copied);
  });

  it.each([
    ['the Scarica button', (r) => fireEvent.click(within(r).getByTitle('Scarica')), { downloadUrl: 'https://cdn/x' }, ['https://cdn/x']],
    ['a double-click', (r) => fireEvent.doubleClick(r.querySelector('.row-name')), { downloadUrl: 'https://cdn/y' }, ['https://cdn/y']],
    ['a detail without downloadUrl', (r) => fireEvent.click(within(r).getByTitle('Scarica')), { uid: 'f1' }, []],
  ])('download through %s', async (_, trigger, detail, opened) => {
    const { native, others } = setup({ listings: oneFile(), service: () => reply(200, { json: detail }) });
    await screen.findByText('a.txt');
    trigger(row('a.txt'));
    await waitFor(() => expect(others()).toHaveLength(1));
    await act(async () => {});
    expect(others()[0].url).toBe('http://127.0.0.1:8787/api/drive/files/f1');
    expect(native.callsOf('plugin:opener|open_url').map((c) => c.args.url)).toEqual(opened);
    expect(document.querySelector('.toast')).toBeNull();
  });

  it('shows a refused opening of the download as "Errore"', async () => {
    setup({
      listings: oneFile(),
      service: () => reply(200, { json: { downloadUrl: 'file:///etc/passwd' } }),
      plugins: { 'plugin:opener|open_url': () => Promise.reject('not allowed') },
    });
    await screen.findByText('a.txt');
    fireEvent.click(within(row('a.txt')).getByTitle('Scarica'));
    expect(await screen.findByText('Errore')).toBeTruthy();
  });

  it('signs out even when the service cannot be reached', async () => {
    const { native, onLogout } = setup({ listings: oneFile(), service: () => Promise.reject('offline') });
    await screen.findByText('a.txt');
    fireEvent.click(screen.getByTitle('Esci'));
    await waitFor(() => expect(onLogout).toHaveBeenCalledTimes(1));
    expect(native.state.credentials).toEqual({});
    expect(native.state.store).toEqual({});
  });
});

describe('signing out', () => {
  // The credential storage and the store fail apart; what can be cleared is.
  it.each([
    ['the token cannot be removed', { 'plugin:credentials|delete': () => Promise.reject('keyring locked') }, false, { 'auth.token': 'tok' }, {}],
    ['only the store file cannot be saved', { 'plugin:store|save': () => Promise.reject('disk full') }, true, {}, {}],
  ])('when %s', async (_, plugins, signedOut, credentials, store) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { native, onLogout } = setup({ plugins });
    await screen.findByText('Cartella vuota');
    fireEvent.click(screen.getByTitle('Esci'));
    if (signedOut) {
      await waitFor(() => expect(onLogout).toHaveBeenCalledTimes(1));
    } else {
      expect(await screen.findByText('Uscita non riuscita: keyring locked')).toBeTruthy();
      expect(document.querySelector('.toast').className).toBe('toast err');
      expect(onLogout).not.toHaveBeenCalled();
    }
    expect(native.state.credentials).toEqual(credentials);
    expect(native.state.store).toEqual(store);
  });
});

describe('toasts', () => {
  it('are removed by their own 3,500 ms timer, which a later toast does not cancel', async () => {
    let link = { shareUrl: 'https://velnor.it/s/1' };
    setup({ listings: { '': listing([file('f1', 'a.txt')]) }, service: () => reply(200, { json: link }) });
    await screen.findByText('a.txt');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const flush = () => act(async () => {
      for (let i = 0; i < 40; i++) await Promise.resolve();
    });
    const toast = () => document.querySelector('.toast')?.textContent ?? null;

    fireEvent.click(screen.getByTitle('Condividi (copia link)'));
    await flush();
    expect(toast()).toBe('Link copiato negli appunti');
    act(() => vi.advanceTimersByTime(2000));
    link = {};
    fireEvent.click(screen.getByTitle('Condividi (copia link)'));
    await flush();
    expect(toast()).toBe('Link non generato');
    act(() => vi.advanceTimersByTime(1499));
    expect(toast()).toBe('Link non generato');
    act(() => vi.advanceTimersByTime(1));
    expect(toast()).toBeNull();
    link = { shareUrl: 'https://velnor.it/s/2' };
    fireEvent.click(screen.getByTitle('Condividi (copia link)'));
    await flush();
    // The second toast's timer, started at 2,000 ms, ends this third one at 5,500 ms.
    act(() => vi.advanceTimersByTime(1999));
    expect(toast()).toBe('Link copiato negli appunti');
    act(() => vi.advanceTimersByTime(1));
    expect(toast()).toBeNull();
  });
});
