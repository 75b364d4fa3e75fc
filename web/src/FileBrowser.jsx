import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  ChevronRight,
  Cloud,
  Download,
  File,
  Folder,
  FolderPlus,
  House,
  LogOut,
  RefreshCcw,
  RefreshCw,
  Share2,
  Star,
  StarOff,
  Trash2,
  Upload,
} from 'lucide-react';
import { fileAt, listen, openDialog, openUrl } from '@velnor/framework';
import {
  ApiError,
  createFolder,
  getFile,
  listFiles,
  logout,
  setFavorite,
  shareFile,
  trashFile,
  uploadFile,
} from './api.js';
import { asText, fileNameOf, formatDate, formatSize, madeOnFirstUse } from './format.js';
import SyncPanel from './SyncPanel.jsx';

export { formatDate, formatSize };

const TOAST_MS = 3500;
const collator = madeOnFirstUse(() => new Intl.Collator());

// Folders first, then files, each by name; Array.prototype.sort is stable,
// so equal names keep the listing's order.
export function sortEntries(entries) {
  const group = (entry) => (entry.type === 'folder' ? 0 : 1);
  return [...entries].sort(
    (a, b) => group(a) - group(b) || collator().compare(asText(a.name), asText(b.name)),
  );
}

function messageOf(error) {
  const message = error?.message;
  return typeof message === 'string' ? message : '';
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// A 200 whose body is no listing is a failure, not an empty folder; entries
// that are no records are left out rather than drawn.
function listingOf(body) {
  if (!isObject(body) || !Array.isArray(body.files) || !Array.isArray(body.breadcrumb)) return null;
  return {
    files: body.files.filter(isObject),
    breadcrumb: body.breadcrumb.filter(isObject),
    storage: isObject(body.storage) ? body.storage : null,
  };
}

export function storageShare(storage) {
  if (!storage) return 0;
  return Math.min(100, Math.round(Number(storage.percentage) || 0));
}

export default function FileBrowser({ user, onLogout }) {
  const [entries, setEntries] = useState([]);
  const [crumbs, setCrumbs] = useState([]);
  const [storage, setStorage] = useState(null);
  const [loading, setLoading] = useState(true);
  const [folder, setFolder] = useState(null);
  const [toast, setToast] = useState(null);
  const [overlay, setOverlay] = useState(false);
  const [uploadingName, setUploadingName] = useState(null);
  const [syncOpen, setSyncOpen] = useState(false);
  const dragDepth = useRef(0);
  const folderRef = useRef(null);
  const onLogoutRef = useRef(onLogout);
  onLogoutRef.current = onLogout;

  const sorted = useMemo(() => sortEntries(entries), [entries]);

  const raise = useCallback((kind, msg) => {
    setToast({ kind, msg });
    setTimeout(() => setToast(null), TOAST_MS);
  }, []);

  const load = useCallback(
    async (target) => {
      setLoading(true);
      try {
        const body = await listFiles(target);
        // A late answer for a folder that is no longer shown is dropped.
        if (target !== folderRef.current) return;
        const listing = listingOf(body);
        if (!listing) {
          raise('err', 'Errore caricamento');
          return;
        }
        setEntries(listing.files);
        setCrumbs(listing.breadcrumb);
        setStorage(listing.storage);
      } catch (error) {
        if (error instanceof ApiError && error.status === 401) {
          onLogoutRef.current();
          return;
        }
        raise('err', messageOf(error) || 'Errore caricamento');
      } finally {
        setLoading(false);
      }
    },
    [raise],
  );

  const reload = useCallback(() => load(folderRef.current), [load]);

  useEffect(() => {
    folderRef.current = folder;
    load(folder);
  }, [folder, load]);

  const uploadEach = useCallback(
    async (items, target) => {
      for (const { name, read } of items) {
        setUploadingName(name);
        try {
          await uploadFile(await read(), name, target);
          raise('ok', `Caricato: ${name}`);
        } catch (error) {
          raise('err', `Upload fallito (${name}): ${messageOf(error)}`);
        }
        setUploadingName(null);
      }
      await reload();
    },
    [raise, reload],
  );

  const uploadFromDialog = useCallback(
    async (target) => {
      let picked;
      try {
        picked = await openDialog({ multiple: true, directory: false });
      } catch {
        return;
      }
      if (picked == null) return;
      const paths = Array.isArray(picked) ? picked : [picked];
      await uploadEach(
        paths.map((path) => {
          const name = fileNameOf(path) || 'file';
          // Sent from disk by the native side, as a dropped file is.
          return { name, read: async () => fileAt(path, name) };
        }),
        target,
      );
    },
    [uploadEach],
  );

  // Renewed with every folder change, so the tray uploads into the folder shown.
  useEffect(() => {
    let ended = false;
    let unlisten = null;
    listen('tray:upload', () => uploadFromDialog(folder))
      .then((fn) => {
        if (ended) fn();
        else unlisten = fn;
      })
      .catch((error) => console.error(error));
    return () => {
      ended = true;
      unlisten?.();
    };
  }, [folder, uploadFromDialog]);

  function go(uid) {
    if (uid === folder) return;
    setFolder(uid);
  }

  function onDragEnter(event) {
    event.preventDefault();
    dragDepth.current += 1;
    if (Array.from(event.dataTransfer?.types ?? []).includes('Files')) setOverlay(true);
  }

  function onDragLeave() {
    dragDepth.current -= 1;
    if (dragDepth.current <= 0) {
      dragDepth.current = 0;
      setOverlay(false);
    }
  }

  function onDragOver(event) {
    event.preventDefault();
  }

  function onDrop(event) {
    event.preventDefault();
    dragDepth.current = 0;
    setOverlay(false);
    const files = Array.from(event.dataTransfer?.files ?? []);
    if (files.length === 0) return;
    uploadEach(
      files.map((file) => ({ name: file.name, read: async () => file })),
      folder,
    );
  }

  async function newFolder() {
    const name = (window.prompt('Nome cartella') ?? '').trim();
    if (!name) return;
    try {
      await createFolder(name, folder);
      raise('ok', 'Cartella creata');
      reload();
    } catch (error) {
      raise('err', messageOf(error) || 'Errore');
    }
  }

  async function download(entry) {
    try {
      const detail = await getFile(entry.uid);
      const url = detail?.downloadUrl;
      if (typeof url === 'string' && url !== '') await openUrl(url);
    } catch (error) {
      raise('err', messageOf(error) || 'Errore');
    }
  }

  async function trash(entry) {
    if (!window.confirm(`Spostare "${asText(entry.name)}" nel cestino?`)) return;
    try {
      await trashFile(entry.uid);
      raise('ok', 'Spostato nel cestino');
      reload();
    } catch (error) {
      raise('err', messageOf(error) || 'Errore');
    }
  }

  async function toggleFavorite(entry) {
    try {
      await setFavorite(entry.uid, !entry.isFavorite);
      reload();
    } catch (error) {
      raise('err', messageOf(error) || 'Errore');
    }
  }

  async function share(entry) {
    try {
      const result = await shareFile(entry.uid);
      const url = result?.shareUrl;
      if (typeof url !== 'string' || url === '') {
        raise('err', 'Link non generato');
        return;
      }
      await navigator.clipboard.writeText(url);
      raise('ok', 'Link copiato negli appunti');
    } catch (error) {
      raise('err', messageOf(error) || 'Errore');
    }
  }

  // What could be cleared is gone; while the token stays stored the next start
  // would sign the user back in, so the screen stays and says so.
  async function signOut() {
    try {
      await logout();
    } catch (error) {
      console.error(error);
      if (error?.tokenKept !== false) {
        raise('err', `Uscita non riuscita: ${messageOf(error) || 'Errore'}`);
        return;
      }
    }
    onLogout();
  }

  function open(entry) {
    if (entry.type === 'folder') go(entry.uid);
    else download(entry);
  }

  const share100 = storageShare(storage);

  return (
    <div className="app" onDragEnter={onDragEnter} onDragLeave={onDragLeave} onDragOver={onDragOver} onDrop={onDrop}>
      <div className="topbar">
        <div className="brand">
          <span className="dot" />
          Velnor Drive
        </div>
        <div className="right">
          <span>{asText(user?.email)}</span>
          <button className="icon-btn" title="Sincronizzazione" onClick={() => setSyncOpen(true)}>
            <RefreshCcw size={14} />
          </button>
          <button className="icon-btn" title="Esci" onClick={signOut}>
            <LogOut size={14} />
          </button>
        </div>
      </div>
      <div className="main">
        <aside className="sidebar">
          <button className="nav active" onClick={() => go(null)}>
            <House size={14} /> I miei file
          </button>
          {storage && (
            <div className="storage">
              <div>
                {formatSize(storage.used)} di {formatSize(storage.limit)}
              </div>
              <div className="bar">
                <div style={{ width: `${share100}%` }} />
              </div>
              <div style={{ fontSize: 10 }}>{share100}% usato</div>
            </div>
          )}
        </aside>
        <section className="content">
          <div className="content-head">
            <div className="breadcrumb">
              <button className="crumb" onClick={() => go(null)}>
                <House size={12} style={{ verticalAlign: 'middle', marginRight: 4 }} />
                I miei file
              </button>
              {crumbs.map((crumb) => (
                <span key={crumb.uid} style={{ display: 'inline-flex', alignItems: 'center' }}>
                  <ChevronRight size={12} className="sep" />
                  <button className="crumb" onClick={() => go(crumb.uid)}>
                    {asText(crumb.name)}
                  </button>
                </span>
              ))}
            </div>
            <div className="actions">
              <button className="btn" title="Aggiorna" onClick={reload}>
                <RefreshCw size={14} /> Aggiorna
              </button>
              <button className="btn" onClick={newFolder}>
                <FolderPlus size={14} /> Cartella
              </button>
              <button className="btn primary" disabled={uploadingName !== null} onClick={() => uploadFromDialog(folder)}>
                {uploadingName !== null ? (
                  <>
                    <span className="spinner" />
                    Carico {uploadingName}
                  </>
                ) : (
                  <>
                    <Upload size={14} />
                    Carica file
                  </>
                )}
              </button>
            </div>
          </div>
          {loading ? (
            <div className="empty">
              <span className="spinner" /> Caricamento…
            </div>
          ) : sorted.length === 0 ? (
            <div className="empty">
              <div className="ico">
                <Cloud size={48} />
              </div>
              <div style={{ fontSize: 16, marginBottom: 4 }}>Cartella vuota</div>
              <div style={{ fontSize: 12 }}>Trascina qui i file o clicca "Carica file".</div>
            </div>
          ) : (
            <div className="table">
              <table>
                <thead>
                  <tr>
                    <th>Nome</th>
                    <th style={{ width: 100 }}>Dimensione</th>
                    <th style={{ width: 120 }}>Modificato</th>
                    <th style={{ width: 140 }} />
                  </tr>
                </thead>
                <tbody>
                  {sorted.map((entry) => (
                    <tr key={entry.uid}>
                      <td>
                        <div className="row-name" onDoubleClick={() => open(entry)}>
                          {entry.type === 'folder' ? (
                            <Folder size={16} color="var(--accent-3)" />
                          ) : (
                            <File size={16} color="var(--muted-2)" />
                          )}
                          <span className="name">{asText(entry.name)}</span>
                          {entry.isFavorite && <Star size={12} color="var(--accent-3)" />}
                        </div>
                      </td>
                      <td style={{ color: 'var(--muted-2)' }}>{entry.type === 'file' ? formatSize(entry.size) : '—'}</td>
                      <td style={{ color: 'var(--muted-2)', fontSize: 12 }}>{formatDate(entry.updatedAt)}</td>
                      <td>
                        <div className="row-actions">
                          <button className="icon-btn" title="Preferiti" onClick={() => toggleFavorite(entry)}>
                            {entry.isFavorite ? <StarOff size={14} /> : <Star size={14} />}
                          </button>
                          {entry.type === 'file' && (
                            <button className="icon-btn" title="Scarica" onClick={() => download(entry)}>
                              <Download size={14} />
                            </button>
                          )}
                          <button className="icon-btn" title="Condividi (copia link)" onClick={() => share(entry)}>
                            <Share2 size={14} />
                          </button>
                          <button className="icon-btn" title="Cestina" onClick={() => trash(entry)}>
                            <Trash2 size={14} />
                          </button>
                        </div>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
          {overlay && (
            <div className="drop-overlay">
              <div className="msg">
                <Upload size={28} color="var(--accent-3)" />
                Rilascia per caricare in questa cartella
              </div>
            </div>
          )}
        </section>
      </div>
      {toast && <div className={`toast ${toast.kind}`}>{toast.msg}</div>}
      {syncOpen && <SyncPanel onClose={() => setSyncOpen(false)} />}
    </div>
  );
}
