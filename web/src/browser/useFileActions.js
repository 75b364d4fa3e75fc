import { useMemo } from 'react';
import { openUrl } from '@velnor/framework';
import { createFolder, getFile, setFavorite, shareFile, trashFile } from '../api.js';
import { asText } from '../format.js';

// The actions on the folder shown and on one row; each failure becomes a toast.
export function useFileActions({ folder, raise, attempt, reload, go }) {
  return useMemo(() => {
    const download = (entry) =>
      attempt(async () => {
        const detail = await getFile(entry.uid);
        const url = detail?.downloadUrl;
        if (typeof url === 'string' && url !== '') await openUrl(url);
      });

    return {
      newFolder() {
        const name = (window.prompt('Nome cartella') ?? '').trim();
        if (!name) return;
        return attempt(async () => {
          await createFolder(name, folder);
          raise('ok', 'Cartella creata');
          reload();
        });
      },
      download,
      trash(entry) {
        if (!window.confirm(`Spostare "${asText(entry.name)}" nel cestino?`)) return;
        return attempt(async () => {
          await trashFile(entry.uid);
          raise('ok', 'Spostato nel cestino');
          reload();
        });
      },
      toggleFavorite: (entry) =>
        attempt(async () => {
          await setFavorite(entry.uid, !entry.isFavorite);
          reload();
        }),
      share: (entry) =>
        attempt(async () => {
          const result = await shareFile(entry.uid);
          const url = result?.shareUrl;
          if (typeof url !== 'string' || url === '') {
            raise('err', 'Link non generato');
            return;
          }
          await navigator.clipboard.writeText(url);
          raise('ok', 'Link copiato negli appunti');
        }),
      open(entry) {
        if (entry.type === 'folder') go(entry.uid);
        else download(entry);
      },
    };
  }, [folder, raise, attempt, reload, go]);
}
