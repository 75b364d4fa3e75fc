import { LogOut, RefreshCcw } from 'lucide-react';
import { asText } from '../format.js';

export default function TopBar({ email, onSync, onSignOut }) {
  return (
    <div className="topbar">
      <div className="brand">
        <span className="dot" />
        Velnor Drive
      </div>
      <div className="right">
        <span>{asText(email)}</span>
        <button className="icon-btn" title="Sincronizzazione" onClick={onSync}>
          <RefreshCcw size={14} />
        </button>
        <button className="icon-btn" title="Esci" onClick={onSignOut}>
          <LogOut size={14} />
        </button>
      </div>
    </div>
  );
}
