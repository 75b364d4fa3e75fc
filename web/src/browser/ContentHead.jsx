import { ChevronRight, FolderPlus, House, RefreshCw, Upload } from 'lucide-react';
import { asText } from '../format.js';

export default function ContentHead({ crumbs, go, onReload, onNewFolder, onUpload, uploadingName }) {
  return (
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
        <button className="btn" title="Aggiorna" onClick={onReload}>
          <RefreshCw size={14} /> Aggiorna
        </button>
        <button className="btn" onClick={onNewFolder}>
          <FolderPlus size={14} /> Cartella
        </button>
        <button className="btn primary" disabled={uploadingName !== null} onClick={onUpload}>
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
  );
}
