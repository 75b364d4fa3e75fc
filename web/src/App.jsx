import { useEffect, useState } from 'react';
import { loadToken, loadUser } from './api.js';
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
  if (user) {
    return <FileBrowser user={user} onLogout={() => setUser(null)} />;
  }
  return <LoginScreen onAuth={setUser} />;
}
