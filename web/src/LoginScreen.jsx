import { useState } from 'react';
import { Cloud } from 'lucide-react';
import { openUrl } from '@velnor/framework';
import { SERVICE_ORIGIN, login, sessionRemembered } from './api.js';
import { messageOf } from './format.js';

const SERVICE_HOST = new URL(SERVICE_ORIGIN).hostname;

function openInBrowser(path) {
  openUrl(SERVICE_ORIGIN + path).catch((error) => console.error(error));
}

// `notice`: why a stored sign-in could not be used, shown until the next attempt.
export default function LoginScreen({ onAuth, notice = null }) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(notice);

  async function submit(event) {
    event.preventDefault();
    if (busy) return;
    setError(null);
    setBusy(true);
    try {
      const { user } = await login(email.trim(), password);
      onAuth(user, { remembered: sessionRemembered() });
    } catch (failure) {
      setError(messageOf(failure) || 'Errore di accesso');
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="login">
      <form className="card" onSubmit={submit}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 10, marginBottom: 18 }}>
          <Cloud size={24} color="var(--accent-3)" />
          <span style={{ fontWeight: 600, fontSize: 16 }}>Velnor Drive</span>
        </div>
        <h1>Accedi al tuo Drive</h1>
        <p className="sub">Usa le credenziali del tuo account Velnor.</p>
        {error && <div className="err">{error}</div>}
        <label htmlFor="login-email">Email</label>
        <input
          id="login-email"
          type="email"
          required
          autoFocus
          value={email}
          onChange={(e) => setEmail(e.target.value)}
          placeholder={`nome@${SERVICE_HOST}`}
        />
        <label htmlFor="login-password">Password</label>
        <input
          id="login-password"
          type="password"
          required
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <button type="submit" disabled={busy || !email || !password}>
          {busy ? 'Accesso…' : 'Entra'}
        </button>
        <p className="hint">
          Non hai un account?{' '}
          <a style={{ cursor: 'pointer' }} onClick={() => openInBrowser('/registrati')}>
            Registrati su {SERVICE_HOST}
          </a>
        </p>
        <p className="hint" style={{ marginTop: 6 }}>
          Password dimenticata?{' '}
          <a style={{ cursor: 'pointer' }} onClick={() => openInBrowser('/recupera-password')}>
            Reimpostala qui
          </a>
        </p>
      </form>
    </div>
  );
}
