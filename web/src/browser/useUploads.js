import { useCallback, useEffect, useState } from 'react';
import { fileAt, listen, openDialog } from '@velnor/framework';
import { uploadFile } from '../api.js';
import { fileNameOf, messageOf } from '../format.js';

// Uploads one file after another into a folder, then lists it again. Each
// item is {name, read}, read giving what uploadFile sends.
export function useUploads({ raise, reload, folder }) {
  const [uploadingName, setUploadingName] = useState(null);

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

  const uploadDropped = useCallback(
    (files) => uploadEach(files.map((file) => ({ name: file.name, read: async () => file })), folder),
    [uploadEach, folder],
  );

  return { uploadingName, uploadFromDialog: () => uploadFromDialog(folder), uploadDropped };
}
