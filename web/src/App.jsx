import { useEffect, useState } from 'react';
import { loadToken, loadUser, logout } from './api.js';
import ErrorBoundary from './ErrorBoundary.jsx';
import { failureText } from './format.js';
import FileBrowser from './FileBrowser.jsx';
import LoginScreen from './LoginScreen.jsx';

// A sign-in kept by the desktop's credential storage outlives the program;
// without one it lasts this run, and a stored one that cannot be read is said.
export const NOT_REMEMBERED = "Il portachiavi non è disponibile: l'accesso non verrà ricordato alla prossima apertura.";
export const KEYRING_CLOSED = 'Il portachiavi è bloccato o non disponibile: accedi di nuovo.';

export default function App() {
  const [user, setUser] = useState(null);
  const [booting, setBooting] = useState(true);
  // What the next screen says first: the sign-in screen's reason, or the file browser's notice.
  const [notice, setNotice] = useState(null);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        let token = null;
        let unreadable = false;
        try {
          token = await loadToken();
        } catch (error) {
          console.error(error);
          unreadable = true;
        }
        const stored = await loadUser();
        if (live && token && stored) setUser(stored);
        else if (live && unreadable && stored) setNotice(KEYRING_CLOSED);
      } catch (error) {
        // An unreadable session store means signing in again.
        console.error(error);
      } finally {
        if (live) setBooting(false);
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  if (booting) {
    return (
      <div className="login">
        <div style={{ color: 'var(--muted-2)' }}>
          <span className="spinner" /> Avvio…
        </div>
      </div>
    );
  }
  // The fallback's sign-out: the text of a failure that keeps the token, else
  // nothing once the user is signed out.
  async function signOutAfterFailure() {
    try {
      await logout();
    } catch (error) {
      console.error(error);
      if (error?.tokenKept !== false) return `Uscita non riuscita: ${failureText(error) || 'Errore'}`;
    }
    setUser(null);
    setNotice(null);
    return null;
  }

  function signedIn(record, { remembered = true } = {}) {
    setNotice(remembered ? null : NOT_REMEMBERED);
    setUser(record);
  }

  function signedOut() {
    setNotice(null);
    setUser(null);
  }

  return (
    // A new boundary for every change of user, so a sign-in starts clean.
    <ErrorBoundary key={user ? 'signed-in' : 'signed-out'} onSignOut={signOutAfterFailure}>
      {user ? (
        <FileBrowser user={user} onLogout={signedOut} notice={notice} />
      ) : (
        <LoginScreen onAuth={signedIn} notice={notice} />
      )}
    </ErrorBoundary>
  );
}
