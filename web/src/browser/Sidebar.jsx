import { House } from 'lucide-react';
import { formatSize } from '../format.js';

export function storageShare(storage) {
  if (!storage) return 0;
  return Math.min(100, Math.round(Number(storage.percentage) || 0));
}

export default function Sidebar({ storage, onHome }) {
  const share100 = storageShare(storage);
  return (
    <aside className="sidebar">
      <button className="nav active" onClick={onHome}>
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
  );
}
