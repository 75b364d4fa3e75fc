import { useEffect, useState } from 'react';
import { logout } from './api.js';
import { formatDate, formatSize, messageOf } from './format.js';
import ContentHead from './browser/ContentHead.jsx';
import DropOverlay from './browser/DropOverlay.jsx';
import FileTable from './browser/FileTable.jsx';
import Sidebar, { storageShare } from './browser/Sidebar.jsx';
import TopBar from './browser/TopBar.jsx';
import { useDropZone } from './browser/useDropZone.js';
import { useFileActions } from './browser/useFileActions.js';
import { sortEntries, useListing } from './browser/useListing.js';
import { useToast } from './browser/useToast.js';
import { useUploads } from './browser/useUploads.js';
import SyncPanel from './SyncPanel.jsx';

export { formatDate, formatSize, sortEntries, storageShare };

// `notice`: one line said once when the browser opens (a sign-in kept for this run only).
export default function FileBrowser({ user, onLogout, notice = null }) {
  const [syncOpen, setSyncOpen] = useState(false);
  const { toast, raise, attempt } = useToast();
  useEffect(() => {
    if (notice) raise('ok', notice);
  }, [notice, raise]);
  const { folder, go, sorted, crumbs, storage, loading, reload } = useListing({ raise, onLogout });
  const { uploadingName, uploadFromDialog, uploadDropped } = useUploads({ raise, reload, folder });
  const { overlay, handlers } = useDropZone(uploadDropped);
  const actions = useFileActions({ folder, raise, attempt, reload, go });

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

  return (
    <div className="app" {...handlers}>
      <TopBar email={user?.email} onSync={() => setSyncOpen(true)} onSignOut={signOut} />
      <div className="main">
        <Sidebar storage={storage} onHome={() => go(null)} />
        <section className="content">
          <ContentHead
            crumbs={crumbs}
            go={go}
            onReload={reload}
            onNewFolder={actions.newFolder}
            onUpload={uploadFromDialog}
            uploadingName={uploadingName}
          />
          <FileTable loading={loading} entries={sorted} actions={actions} />
          {overlay && <DropOverlay />}
        </section>
      </div>
      {toast && <div className={`toast ${toast.kind}`}>{toast.msg}</div>}
      {syncOpen && <SyncPanel onClose={() => setSyncOpen(false)} />}
    </div>
  );
}
