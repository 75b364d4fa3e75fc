import { Upload } from 'lucide-react';

export default function DropOverlay() {
  return (
    <div className="drop-overlay">
      <div className="msg">
        <Upload size={28} color="var(--accent-3)" />
        Rilascia per caricare in questa cartella
      </div>
    </div>
  );
}
