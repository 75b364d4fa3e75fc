import { useCallback, useEffect, useRef, useState } from 'react';
import { ArrowDown, ArrowUp, CircleAlert, Folder, FolderOpen, GitMerge, Pause, Play, RefreshCw, Trash2 } from 'lucide-react';
import { invoke, listen, openDialog, openPath } from '@velnor/framework';
import { SERVICE_ORIGIN, loadToken } from './api.js';
import { asText, failureText, formatTime, relativePath } from './format.js';

export { formatTime, relativePath };

const POLL_MS = 3000;
const MAX_ACTIVITY = 50;

const ICONS = {
  push: [ArrowUp, 'var(--accent-3)'],
  pull: [ArrowDown, '#3b82f6'],
  conflict: [GitMerge, 'var(--warn)'],
  delete: [Trash2, 'var(--danger)'],
};

export function ActivityIcon({ kind }) {
  const [Icon, color] = ICONS[kind] ?? [CircleAlert, 'var(--muted-2)'];
  return <Icon size={12} color={color} />;
}

export default function SyncPanel({ onClose }) {
  const [status, setStatus] = useState(null);
  const [folder, setFolder] = useState('');
  const [busy, setBusy] = useState(false);
  const [activity, setActivity] = useState([]);
  const live = useRef(true);
  const nextKey = useRef(0);

  const addEntry = useCallback((entry) => {
    const keyed = { ...entry, key: nextKey.current++ };
    setActivity((list) => [keyed, ...list].slice(0, MAX_ACTIVITY));
  }, []);

  // The engine's folder is taken only while the panel has none, except on the
  // first refresh after opening, which prefers it to the default folder.
  const refresh = useCallback(async (preferEngineFolder = false) => {
    try {
      const next = await invoke('sync_status');
      if (!live.current) return;
      setStatus(next);
      const engineFolder = next?.folder;
      if (typeof engineFolder === 'string' && engineFolder !== '') {
        setFolder((current) => (preferEngineFolder || current === '' ? engineFolder : current));
      }
    } catch (error) {
      console.error(error);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    // A refused subscription is only logged; the poll still shows the status.
    const subscribe = (event, handler) =>
      listen(event, handler).catch((error) => {
        console.error(error);
        return null;
      });
    const subscriptions = [
      subscribe('sync:status', ({ payload }) => live.current && setStatus(payload)),
      subscribe('sync:activity', ({ payload }) => live.current && addEntry(payload)),
      subscribe('sync:error', ({ payload }) =>
        live.current && addEntry({ kind: 'error', path: '', message: payload, at: new Date().toISOString() }),
      ),
    ];
    const poll = setInterval(() => refresh(), POLL_MS);
    invoke('sync_default_folder')
      .then((defaultFolder) => {
        if (!live.current) return;
        setFolder(asText(defaultFolder));
        return refresh(true);
      })
      .catch((error) => console.error(error));
    return () => {
      live.current = false;
      clearInterval(poll);
      for (const subscription of subscriptions) {
        subscription.then((unlisten) => unlisten?.()).catch((error) => console.error(error));
      }
    };
  }, [addEntry, refresh]);

  async function chooseFolder() {
    try {
      const picked = await openDialog({ directory: true, multiple: false });
      if (typeof picked === 'string' && picked !== '') setFolder(picked);
    } catch {
      // A failed dialog leaves the folder as it was.
    }
  }

  function openFolder() {
    if (folder) openPath(folder).catch(() => {});
  }

  async function start() {
    setBusy(true);
    try {
      const token = await loadToken();
      if (!token) {
        window.alert('Effettua login prima');
        return;
      }
      await invoke('sync_start', { settings: { enabled: true, folder, api_base: SERVICE_ORIGIN, token } });
      await refresh();
    } catch (failure) {
      window.alert(failureText(failure) || 'Errore');
    } finally {
      setBusy(false);
    }
  }

  async function stop() {
    setBusy(true);
    try {
      await invoke('sync_stop');
      await refresh();
    } catch (error) {
      console.error(error);
    } finally {
      setBusy(false);
    }
  }

  const running = Boolean(status?.running);

  return (
    <div className="sync-panel">
      <div className="sync-head">
        <h2>Sincronizzazione</h2>
        <button className="icon-btn" title="Chiudi" onClick={onClose}>
          ✕
        </button>
      </div>
      <div className="sync-card">
        <div className="sync-row">
          <span className="sync-label">Cartella locale</span>
          <span className="sync-folder" title={folder}>
            <Folder size={14} color="var(--muted-2)" />
            <span className="sync-folder-text">{folder || 'Non impostata'}</span>
          </span>
          <div className="sync-actions">
            <button className="btn" disabled={running} onClick={chooseFolder}>
              <Folder size={12} /> Cambia
            </button>
            <button className="btn" disabled={!folder} onClick={openFolder}>
              <FolderOpen size={12} /> Apri
            </button>
          </div>
        </div>
        <div className="sync-row">
          <span className="sync-label">Stato</span>
          <span className="sync-state">
            <span className={running ? 'dot ok' : 'dot idle'} />
            {running ? 'Attivo' : 'Fermo'}
            {status?.error && <span className="err-text"> · {asText(status.error)}</span>}
          </span>
          <div className="sync-actions">
            {running ? (
              <button className="btn" disabled={busy} onClick={stop}>
                <Pause size={12} /> Stop
              </button>
            ) : (
              <button className="btn primary" disabled={busy || !folder} onClick={start}>
                <Play size={12} /> Avvia sync
              </button>
            )}
          </div>
        </div>
        <div className="sync-row">
          <span className="sync-label">Ultimo push</span>
          <span className="sync-state">{formatTime(status?.last_push_at)}</span>
        </div>
        <div className="sync-row">
          <span className="sync-label">Ultimo pull</span>
          <span className="sync-state">{formatTime(status?.last_pull_at)}</span>
        </div>
      </div>
      <div className="sync-activity">
        <div className="sync-activity-head">
          Attività recente
          <button className="icon-btn" title="Aggiorna" onClick={() => refresh()}>
            <RefreshCw size={12} />
          </button>
        </div>
        {activity.length === 0 ? (
          <div className="sync-empty">Nessuna attività ancora.</div>
        ) : (
          <ul className="sync-list">
            {activity.map((entry) => (
              <li key={entry.key}>
                <ActivityIcon kind={entry.kind} />
                <span className="sync-list-path">
                  {entry.path ? relativePath(asText(entry.path), folder) : entry.kind === 'error' ? 'errore' : '—'}
                </span>
                {entry.message ? <span className="sync-list-msg">{asText(entry.message)}</span> : null}
                <span className="sync-list-time">{formatTime(entry.at)}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
      <p className="sync-hint">
        L'app guarda la cartella locale e ogni file nuovo o modificato viene caricato. Ogni 30 secondi controlla anche il
        server: nuove modifiche remote vengono scaricate. I conflitti vengono salvati con suffisso "(conflitto)" e il
        file remoto sovrascrive.
      </p>
    </div>
  );
}
