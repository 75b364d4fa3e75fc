import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import App, { KEYRING_CLOSED, NOT_REMEMBERED } from './App.jsx';
import { installFakeNative, reply } from './test/fakeNative.js';

const user = { uid: 'u1', email: 'ada@velnor.it', name: 'Ada', role: 'user', plan: 'free' };
const emptyListing = { files: [], breadcrumb: [], storage: { used: 0, limit: 1024, percentage: 0 } };

function listingService(request) {
  return request.url.includes('/api/drive/files') ? reply(200, { json: emptyListing }) : reply(404);
}

describe('boot', () => {
  it.each([
    ['token and user', { 'auth.token': 'tok' }, { 'auth.user': user }, true],
    ['a token kept in the store file and a user', {}, { 'auth.token': 'old', 'auth.user': user }, true],
    ['a token without a user', { 'auth.token': 'tok' }, {}, false],
    ['a user without a token', {}, { 'auth.user': user }, false],
    ['nothing', {}, {}, false],
  ])('with %s', async (_, credentials, store, browser) => {
    const native = installFakeNative({ credentials, store, service: listingService });
    render(<App />);
    expect(screen.getByText('Avvio…')).toBeTruthy();
    if (browser) {
      expect(await screen.findByText('ada@velnor.it')).toBeTruthy();
      await screen.findByText('Cartella vuota');
      expect(native.requests.map((r) => `${r.method} ${r.url}`)).toEqual(['GET http://127.0.0.1:8787/api/drive/files']);
    } else {
      expect(await screen.findByText('Accedi al tuo Drive')).toBeTruthy();
      expect(native.requests).toEqual([]);
      expect(native.listening('tray:upload')).toBe(0);
    }
  });

  it('ends on the sign-in screen when the session store cannot be read', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    installFakeNative({ plugins: { 'plugin:store|load': () => Promise.reject('store broken') } });
    render(<App />);
    expect(await screen.findByText('Accedi al tuo Drive')).toBeTruthy();
  });
});

function fill(email, password) {
  fireEvent.change(screen.getByLabelText('Email'), { target: { value: email } });
  fireEvent.change(screen.getByLabelText('Password'), { target: { value: password } });
}

async function signInScreen(service) {
  const native = installFakeNative({ service });
  render(<App />);
  await screen.findByText('Accedi al tuo Drive');
  return native;
}

describe('sign-in screen', () => {
  it('enables the button only with both fields filled', async () => {
    await signInScreen();
    const button = screen.getByRole('button', { name: 'Entra' });
    expect(button.disabled).toBe(true);
    fill('ada@velnor.it', '');
    expect(button.disabled).toBe(true);
    fill('', 'pw');
    expect(button.disabled).toBe(true);
    fill('ada@velnor.it', 'pw');
    expect(button.disabled).toBe(false);
    expect(document.activeElement).toBe(screen.getByLabelText('Email'));
  });

  it('is busy during the sign-in, then opens the file browser', async () => {
    let answer;
    const native = await signInScreen((request) => {
      if (request.url.endsWith('/api/auth/login')) return new Promise((resolve) => (answer = resolve));
      return reply(200, { json: emptyListing });
    });
    fill('  ada@velnor.it ', 'pw');
    fireEvent.click(screen.getByRole('button', { name: 'Entra' }));
    const busy = await screen.findByRole('button', { name: 'Accesso…' });
    expect(busy.disabled).toBe(true);
    fireEvent.submit(busy.form);
    expect(native.requests).toHaveLength(1);
    expect(JSON.parse(native.requests[0].body)).toEqual({ email: 'ada@velnor.it', password: 'pw' });

    answer(reply(200, { json: { user }, headers: [['set-cookie', 'velnor_token=t; Path=/']] }));
    expect(await screen.findByText('ada@velnor.it')).toBeTruthy();
    expect(native.state.credentials['auth.token']).toBe('t');
  });

  it.each([
    ['the service’s error text', () => reply(401, { json: { error: 'Password errata' } }), 'Password errata'],
    ['no error text', () => reply(401), 'Credenziali non valide'],
    ['no session cookie', () => reply(200, { json: { user } }), 'Login riuscito ma token non disponibile (set-cookie mancante)'],
    ['a request that cannot be sent', () => Promise.reject('connection refused'), 'Errore di accesso'],
  ])('shows %s and keeps what was typed', async (_, answer, text) => {
    await signInScreen(answer);
    fill('ada@velnor.it', 'pw');
    fireEvent.click(screen.getByRole('button', { name: 'Entra' }));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.getByText(text).className).toBe('err');
    expect(screen.getByLabelText('Email').value).toBe('ada@velnor.it');
    expect(screen.getByLabelText('Password').value).toBe('pw');
    expect(screen.getByRole('button', { name: 'Entra' }).disabled).toBe(false);
  });

  it.each([
    ['Registrati su 127.0.0.1', 'http://127.0.0.1:8787/registrati'],
    ['Reimpostala qui', 'http://127.0.0.1:8787/recupera-password'],
  ])('opens %s in the system browser', async (label, url) => {
    const native = await signInScreen();
    fireEvent.click(screen.getByText(label));
    await waitFor(() => expect(native.callsOf('plugin:opener|open_url')).toEqual([{ cmd: 'plugin:opener|open_url', args: { url } }]));
    expect(screen.getByText(label).getAttribute('href')).toBeNull();
    expect(screen.getByText('Accedi al tuo Drive')).toBeTruthy();
  });
});

// A desktop without a keyring (or one that stays locked): the sign-in holds
// for the run, held natively in memory, and the user is told once.
describe('without a credential storage', () => {
  function memoryOnly() {
    const held = {};
    return {
      'plugin:credentials|get': ({ name }) => held[name] ?? null,
      'plugin:credentials|set': ({ name, secret }) => {
        held[name] = secret;
        return { remembered: false };
      },
    };
  }

  it('signs in for this run and says it will not be remembered', async () => {
    const native = installFakeNative({
      plugins: memoryOnly(),
      service: (request) =>
        request.url.endsWith('/api/auth/login')
          ? reply(200, { json: { user }, headers: [['set-cookie', 'velnor_token=t; Path=/']] })
          : reply(200, { json: emptyListing }),
    });
    render(<App />);
    await screen.findByText('Accedi al tuo Drive');
    fill('ada@velnor.it', 'pw');
    fireEvent.click(screen.getByRole('button', { name: 'Entra' }));
    expect(await screen.findByText(NOT_REMEMBERED)).toBeTruthy();
    expect(screen.getByText('ada@velnor.it')).toBeTruthy();
    await screen.findByText('Cartella vuota');
    const listing = native.requests.find((r) => r.url.includes('/api/drive/files'));
    expect(listing.headers).toContainEqual(['Authorization', 'Bearer t']);
    // The token is in no file, and the store holds the user as on any sign-in.
    expect(native.state.store['auth.token']).toBeUndefined();
    expect(native.state.store['auth.user']).toEqual(user);
  });

  it('says nothing when the keyring keeps the sign-in', async () => {
    await signInScreen((request) =>
      request.url.endsWith('/api/auth/login')
        ? reply(200, { json: { user }, headers: [['set-cookie', 'velnor_token=t; Path=/']] })
        : reply(200, { json: emptyListing }),
    );
    fill('ada@velnor.it', 'pw');
    fireEvent.click(screen.getByRole('button', { name: 'Entra' }));
    await screen.findByText('Cartella vuota');
    expect(screen.queryByText(NOT_REMEMBERED)).toBeNull();
  });

  it.each([
    ['a locked keyring', 'credential storage locked'],
    ['no keyring on the bus', 'credential storage unavailable: The name is not activatable'],
  ])('tells why a stored sign-in is not used with %s', async (_, failure) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const native = installFakeNative({
      store: { 'auth.user': user },
      plugins: { 'plugin:credentials|get': () => Promise.reject(failure) },
    });
    render(<App />);
    const reason = await screen.findByText(KEYRING_CLOSED);
    expect(reason.className).toBe('err');
    expect(screen.getByText('Accedi al tuo Drive')).toBeTruthy();
    expect(native.requests).toEqual([]);
    // The next attempt clears it, as any error of the screen.
    fill('ada@velnor.it', 'pw');
    fireEvent.click(screen.getByRole('button', { name: 'Entra' }));
    await waitFor(() => expect(screen.queryByText(KEYRING_CLOSED)).toBeNull());
  });

  it('shows no reason to one who never signed in', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    installFakeNative({ plugins: { 'plugin:credentials|get': () => Promise.reject('credential storage unavailable: x') } });
    render(<App />);
    await screen.findByText('Accedi al tuo Drive');
    expect(screen.queryByText(KEYRING_CLOSED)).toBeNull();
  });
});
