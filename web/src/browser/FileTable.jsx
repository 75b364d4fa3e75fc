import { Cloud, Download, File, Folder, Share2, Star, StarOff, Trash2 } from 'lucide-react';
import { asText, formatDate, formatSize } from '../format.js';

// actions: {open, toggleFavorite, download, share, trash}, each taking the entry.
export default function FileTable({ loading, entries, actions }) {
  if (loading) {
    return (
      <div className="empty">
        <span className="spinner" /> Caricamento…
      </div>
    );
  }
  if (entries.length === 0) {
    return (
      <div className="empty">
        <div className="ico">
          <Cloud size={48} />
        </div>
        <div style={{ fontSize: 16, marginBottom: 4 }}>Cartella vuota</div>
        <div style={{ fontSize: 12 }}>Trascina qui i file o clicca "Carica file".</div>
      </div>
    );
  }
  return (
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
          {entries.map((entry) => (
            <FileRow key={entry.uid} entry={entry} actions={actions} />
          ))}
        </tbody>
      </table>
    </div>
  );
}

function FileRow({ entry, actions }) {
  const isFile = entry.type === 'file';
  return (
    <tr>
      <td>
        <div className="row-name" onDoubleClick={() => actions.open(entry)}>
          {entry.type === 'folder' ? (
            <Folder size={16} color="var(--accent-3)" />
          ) : (
            <File size={16} color="var(--muted-2)" />
          )}
          <span className="name">{asText(entry.name)}</span>
          {entry.isFavorite && <Star size={12} color="var(--accent-3)" />}
        </div>
      </td>
      <td style={{ color: 'var(--muted-2)' }}>{isFile ? formatSize(entry.size) : '—'}</td>
      <td style={{ color: 'var(--muted-2)', fontSize: 12 }}>{formatDate(entry.updatedAt)}</td>
      <td>
        <div className="row-actions">
          <button className="icon-btn" title="Preferiti" onClick={() => actions.toggleFavorite(entry)}>
            {entry.isFavorite ? <StarOff size={14} /> : <Star size={14} />}
          </button>
          {isFile && (
            <button className="icon-btn" title="Scarica" onClick={() => actions.download(entry)}>
              <Download size={14} />
            </button>
          )}
          <button className="icon-btn" title="Condividi (copia link)" onClick={() => actions.share(entry)}>
            <Share2 size={14} />
          </button>
          <button className="icon-btn" title="Cestina" onClick={() => actions.trash(entry)}>
            <Trash2 size={14} />
          </button>
        </div>
      </td>
    </tr>
  );
}
