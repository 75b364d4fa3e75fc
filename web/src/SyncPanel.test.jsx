import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import SyncPanel, { ActivityIcon } from './SyncPanel.jsx';
import { installFakeNative } from './test/fakeNative.js';

const HOME = '/home/ada/Velnor Drive';

function status(extra = {}) {
  return { running: false, folder: '', last_push_at: null, last_pull_at: null, queue_size: 0, error: null, ...extra };
}

function setup({ engine = status(), token = 'tok', commands = {}, plugins = {} } = {}) {
  const state = { engine };
  const native = installFakeNative({
    credentials: token ? { 'auth.token': token } : {},
    plugins,
    commands: {
      sync_default_folder: () => HOME,
      sync_status: () => state.engine,
      sync_start: ({ settings }) => {
        state.engine = status({ running: true, folder: settings.folder });
        return state.engine;
      },
      sync_stop: () => {
        state.engine = { ...state.engine, running: false };
        return state.engine;
      },
      ...commands,
    },
  });
  const onClose = vi.fn();
  const view = render(<SyncPanel onClose={onClose} />);
  return { native, state, onClose, view };
}

const folderText = () => document.querySelector('.sync-folder').textContent;
const button = (name) => screen.getByRole('button', { name });
const flush = () =>
  act(async () => {
    for (let i = 0; i < 40; i++) await Promise.resolve();
  });

afterEach(() => {
  vi.useRealTimers();
});

describe('opening', () => {
  it('offers the default folder when the engine has none', async () => {
    const { native } = setup();
    await waitFor(() => expect(folderText()).toBe(HOME));
    await waitFor(() => expect(native.callsOf('sync_status')).toHaveLength(1));
    expect(document.querySelector('.sync-folder').title).toBe(HOME);
    expect(screen.getByText('Fermo')).toBeTruthy();
    expect(document.querySelector('.dot').className).toBe('dot idle');
    expect(screen.getAllByText('mai')).toHaveLength(2);
    expect(button('Avvia sync').disabled).toBe(false);
    expect(screen.getByText('Nessuna attività ancora.')).toBeTruthy();
    for (const event of ['sync:status', 'sync:activity', 'sync:error']) expect(native.listening(event)).toBe(1);
  });

  it('shows the running engine’s folder, state, error and times', async () => {
    setup({
      engine: status({ running: true, folder: '/data/sync', last_push_at: '2024-03-05T08:07:06+00:00', error: 'list http: 500' }),
    });
    await waitFor(() => expect(folderText()).toBe('/data/sync'));
    expect(screen.getByText('Attivo')).toBeTruthy();
    expect(document.querySelector('.dot').className).toBe('dot ok');
    expect(document.querySelector('.err-text').textContent).toBe(' · list http: 500');
    expect(screen.getByText('08:07:06')).toBeTruthy();
    expect(button('Stop').disabled).toBe(false);
    expect(button('Cambia').disabled).toBe(true);
    expect(screen.queryByRole('button', { name: 'Avvia sync' })).toBeNull();
  });

  it('keeps an empty folder when the default folder cannot be had, until a poll brings the engine’s', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { native, state } = setup({ commands: { sync_default_folder: () => Promise.reject('no home') } });
    await flush();
    expect(folderText()).toBe('Non impostata');
    expect(native.callsOf('sync_status')).toHaveLength(0);
    expect(button('Avvia sync').disabled).toBe(true);
    expect(button('Apri').disabled).toBe(true);
    state.engine = status({ folder: '/data/sync' });
    act(() => vi.advanceTimersByTime(3000));
    await flush();
    expect(folderText()).toBe('/data/sync');
  });
});

describe('folder', () => {
  it('keeps a chosen folder across polls and sends it with the next start', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const { native } = setup({
      engine: status({ folder: '/data/old' }),
      plugins: { 'plugin:dialog|open': () => '/data/new' },
    });
    await flush();
    expect(folderText()).toBe('/data/old');
    fireEvent.click(button('Cambia'));
    await flush();
    expect(native.callsOf('plugin:dialog|open')[0].args).toEqual({ multiple: false, directory: true });
    expect(folderText()).toBe('/data/new');
    act(() => vi.advanceTimersByTime(6000));
    await flush();
    expect(native.callsOf('sync_status')).toHaveLength(3);
    expect(folderText()).toBe('/data/new');

    fireEvent.click(button('Avvia sync'));
    await flush();
    expect(native.callsOf('sync_start')[0].args).toEqual({
      settings: { enabled: true, folder: '/data/new', api_base: 'http://127.0.0.1:8787', token: 'tok' },
    });
    expect(screen.getByText('Attivo')).toBeTruthy();
  });

  it.each([
    ['cancelled', () => null],
    ['failing', () => Promise.reject('dialog broken')],
  ])('a folder dialog %s changes nothing', async (_, answer) => {
    setup({ plugins: { 'plugin:dialog|open': answer } });
    await waitFor(() => expect(folderText()).toBe(HOME));
    fireEvent.click(button('Cambia'));
    await flush();
    expect(folderText()).toBe(HOME);
  });

  it('opens the folder in the file manager and ignores a refusal', async () => {
    const { native } = setup({ plugins: { 'plugin:opener|open_path': () => Promise.reject('not allowed') } });
    await waitFor(() => expect(folderText()).toBe(HOME));
    fireEvent.click(button('Apri'));
    await flush();
    expect(native.callsOf('plugin:opener|open_path')[0].args).toEqual({ path: HOME });
  });
});

describe('start and stop', () => {
  it.each([
    ['the engine’s refusal text', () => Promise.reject('Sync già attivo'), 'Sync già attivo'],
    ['"Errore" for a failure without text', () => Promise.reject(''), 'Errore'],
  ])('alerts %s and does not refresh', async (_, answer, text) => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const { native } = setup({ commands: { sync_start: answer } });
    await waitFor(() => expect(native.callsOf('sync_status')).toHaveLength(1));
    fireEvent.click(button('Avvia sync'));
    await waitFor(() => expect(alert).toHaveBeenCalledWith(text));
    expect(native.callsOf('sync_status')).toHaveLength(1);
    expect(button('Avvia sync').disabled).toBe(false);
  });

  it('asks to sign in first and sends nothing without a token', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const { native } = setup({ token: null });
    await waitFor(() => expect(folderText()).toBe(HOME));
    fireEvent.click(button('Avvia sync'));
    await waitFor(() => expect(alert).toHaveBeenCalledWith('Effettua login prima'));
    expect(native.callsOf('sync_start')).toEqual([]);
  });

  it('is busy while a start runs', async () => {
    let finish;
    setup({ commands: { sync_start: () => new Promise((resolve) => (finish = resolve)) } });
    await waitFor(() => expect(folderText()).toBe(HOME));
    fireEvent.click(button('Avvia sync'));
    await waitFor(() => expect(button('Avvia sync').disabled).toBe(true));
    await waitFor(() => expect(finish).toBeTypeOf('function'));
    finish(null);
    await waitFor(() => expect(button('Avvia sync').disabled).toBe(false));
  });

  it.each([
    ['stops and refreshes', () => null, 2],
    ['hides a failed stop and skips the refresh', () => Promise.reject('boom'), 1],
  ])('%s', async (_, answer, refreshes) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const { native } = setup({ engine: status({ running: true, folder: '/data/sync' }), commands: { sync_stop: answer } });
    await waitFor(() => expect(native.callsOf('sync_status')).toHaveLength(1));
    fireEvent.click(button('Stop'));
    await waitFor(() => expect(native.callsOf('sync_stop')).toHaveLength(1));
    await flush();
    expect(native.callsOf('sync_status')).toHaveLength(refreshes);
    expect(button('Stop').disabled).toBe(false);
    expect(alert).not.toHaveBeenCalled();
  });
});

describe('events', () => {
  it('takes sync:status as the new status', async () => {
    const { native } = setup();
    await waitFor(() => expect(native.listening('sync:status')).toBe(1));
    act(() => native.emit('sync:status', status({ running: true, folder: HOME, last_pull_at: '2024-03-05T09:00:01+00:00' })));
    expect(screen.getByText('Attivo')).toBeTruthy();
    expect(screen.getByText('09:00:01')).toBeTruthy();
  });

  it('keeps the newest 50 activities, newest first', async () => {
    const { native } = setup();
    await waitFor(() => expect(folderText()).toBe(HOME));
    await waitFor(() => expect(native.listening('sync:activity')).toBe(1));
    act(() => {
      for (let i = 1; i <= 51; i++) {
        native.emit('sync:activity', { kind: 'push', path: `${HOME}/f${i}.txt`, message: `Caricato (${i} byte)`, at: '2024-03-05T10:00:00+00:00' });
      }
    });
    const paths = [...document.querySelectorAll('.sync-list-path')].map((e) => e.textContent);
    expect(paths).toHaveLength(50);
    expect(paths[0]).toBe('f51.txt');
    expect(paths[49]).toBe('f2.txt');
  });

  it('shows a sync:error as an error entry with its time of arrival', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2024-03-05T08:07:06.789Z'));
    const { native } = setup();
    await waitFor(() => expect(native.listening('sync:error')).toBe(1));
    act(() => native.emit('sync:error', 'upload http: 500'));
    const item = document.querySelector('.sync-list li');
    expect(item.querySelector('.lucide-circle-alert')).toBeTruthy();
    expect(item.querySelector('.sync-list-path').textContent).toBe('errore');
    expect(item.querySelector('.sync-list-msg').textContent).toBe('upload http: 500');
    expect(item.querySelector('.sync-list-time').textContent).toBe('08:07:06');
  });

  it('draws each activity row from its path, message and kind', async () => {
    const { native } = setup();
    await waitFor(() => expect(folderText()).toBe(HOME));
    await waitFor(() => expect(native.listening('sync:activity')).toBe(1));
    act(() => {
      native.emit('sync:activity', { kind: 'delete', path: '/elsewhere/gone.txt', message: null, at: '2024-03-05T10:00:00+00:00' });
      native.emit('sync:activity', { kind: 'pull', path: '', message: '', at: '2024-03-05T10:00:00+00:00' });
    });
    const items = [...document.querySelectorAll('.sync-list li')];
    expect(items.map((li) => li.querySelector('.sync-list-path').textContent)).toEqual(['—', 'gone.txt']);
    expect(items.map((li) => li.querySelector('.sync-list-msg'))).toEqual([null, null]);
  });

  it('shows engine texts that are not text as text', async () => {
    const { native } = setup({ engine: status({ error: { code: 7 } }) });
    expect(await screen.findByText('· {"code":7}', { exact: false })).toBeTruthy();
    await waitFor(() => expect(native.listening('sync:activity')).toBe(1));
    act(() => native.emit('sync:activity', { kind: 'push', path: ['a'], message: { n: 1 }, at: '2024-03-05T10:00:00+00:00' }));
    const item = document.querySelector('.sync-list li');
    expect(item.querySelector('.sync-list-path').textContent).toBe('["a"]');
    expect(item.querySelector('.sync-list-msg').textContent).toBe('{"n":1}');
  });

  it('survives refused subscriptions without an unhandled rejection, and the poll goes on', async () => {
    const unhandled = [];
    const record = (reason) => unhandled.push(reason);
    process.on('unhandledRejection', record);
    try {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
      const { native, state, view } = setup({ plugins: { 'plugin:event|listen': () => Promise.reject('event.listen not allowed') } });
      await flush();
      state.engine = status({ running: true, folder: HOME });
      vi.advanceTimersByTime(3000);
      await flush();
      expect(screen.getByText('Attivo')).toBeTruthy();
      view.unmount();
      await flush();
      await new Promise((resolve) => setTimeout(resolve, 20));
      expect(unhandled).toEqual([]);
      expect(native.callsOf('plugin:event|unlisten')).toEqual([]);
      expect(console.error).toHaveBeenCalledWith('event.listen not allowed');
    } finally {
      process.off('unhandledRejection', record);
    }
  });

  it('ends the subscriptions and the poll when closed', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const { native, onClose, view } = setup();
    await flush();
    fireEvent.click(screen.getByTitle('Chiudi'));
    expect(onClose).toHaveBeenCalledTimes(1);
    view.unmount();
    await flush();
    for (const event of ['sync:status', 'sync:activity', 'sync:error']) expect(native.listening(event)).toBe(0);
    const before = native.callsOf('sync_status').length;
    vi.advanceTimersByTime(9000);
    expect(native.callsOf('sync_status')).toHaveLength(before);
  });
});

describe('ActivityIcon', () => {
  it.each([
    ['push', 'arrow-up', 'var(--accent-3)'],
    ['pull', 'arrow-down', '#3b82f6'],
    ['conflict', 'git-merge', 'var(--warn)'],
    ['delete', 'trash-2', 'var(--danger)'],
    ['error', 'circle-alert', 'var(--muted-2)'],
    ['other', 'circle-alert', 'var(--muted-2)'],
  ])('%s → %s', (kind, icon, color) => {
    const { container } = render(<ActivityIcon kind={kind} />);
    const svg = container.querySelector('svg');
    expect(svg.classList.contains(`lucide-${icon}`)).toBe(true);
    expect(svg.getAttribute('stroke')).toBe(color);
    expect(svg.getAttribute('width')).toBe('12');
  });
});
