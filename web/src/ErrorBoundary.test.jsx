import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import App from './App.jsx';
import { installFakeNative } from './test/fakeNative.js';

// A screen that throws while drawing, whatever the cause.
vi.mock('./FileBrowser.jsx', () => ({
  default: () => {
    throw new Error('cannot draw');
  },
}));

const user = { uid: 'u1', email: 'ada@velnor.it' };

describe('a screen that cannot be drawn', () => {
  it.each([
    ['signs out to the sign-in screen', {}, null],
    ['stays with the failure when the token cannot be removed', { 'plugin:credentials|delete': () => Promise.reject('keyring locked') }, 'Uscita non riuscita: keyring locked'],
  ])('falls back to a screen that %s', async (_, plugins, failure) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const native = installFakeNative({ credentials: { 'auth.token': 'tok' }, store: { 'auth.user': user }, plugins });
    render(<App />);
    expect(await screen.findByText('Qualcosa è andato storto')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Esci' }));
    if (failure) {
      expect(await screen.findByText(failure)).toBeTruthy();
      expect(screen.getByRole('button', { name: 'Esci' }).disabled).toBe(false);
      expect(native.state.credentials).toEqual({ 'auth.token': 'tok' });
    } else {
      expect(await screen.findByText('Accedi al tuo Drive')).toBeTruthy();
      expect(native.state.credentials).toEqual({});
    }
    await waitFor(() => expect(native.state.store).toEqual({}));
  });
});
