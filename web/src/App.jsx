import { useEffect, useState } from 'react';
import { loadToken, loadUser, logout } from './api.js';
import ErrorBoundary from './ErrorBoundary.jsx';
import { failureText } from './format.js';
import FileBrowser from './FileBrowser.jsx';
import LoginScreen from './LoginScreen.jsx';

export default function App() {
  const [user, setUser] = useState(null);
  const [booting, setBooting] = useState(true);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const token = await loadToken();
        const stored = await loadUser();
        if (live && token && stored) setUser(stored);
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
    return null;
  }

  return (
    // A new boundary for every change of user, so a sign-in starts clean.
    <ErrorBoundary key={user ? 'signed-in' : 'signed-out'} onSignOut={signOutAfterFailure}>
      {user ? <FileBrowser user={user} onLogout={() => setUser(null)} /> : <LoginScreen onAuth={setUser} />}
    </ErrorBoundary>
  );
}
