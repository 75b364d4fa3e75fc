import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ApiError, listFiles } from '../api.js';
import { asText, madeOnFirstUse, messageOf } from '../format.js';

const collator = madeOnFirstUse(() => new Intl.Collator());

// Folders first, then files, each by name; Array.prototype.sort is stable,
// so equal names keep the listing's order.
export function sortEntries(entries) {
  const group = (entry) => (entry.type === 'folder' ? 0 : 1);
  return [...entries].sort(
    (a, b) => group(a) - group(b) || collator().compare(asText(a.name), asText(b.name)),
  );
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

// The folder shown and its listing. A 401 signs the user out; any other
// failure is raised and the last listing stays.
export function useListing({ raise, onLogout }) {
  const [entries, setEntries] = useState([]);
  const [crumbs, setCrumbs] = useState([]);
  const [storage, setStorage] = useState(null);
  const [loading, setLoading] = useState(true);
  const [folder, setFolder] = useState(null);
  const folderRef = useRef(null);
  const onLogoutRef = useRef(onLogout);
  onLogoutRef.current = onLogout;

  const sorted = useMemo(() => sortEntries(entries), [entries]);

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

  const go = useCallback((uid) => setFolder(uid), []);

  return { folder, go, sorted, crumbs, storage, loading, reload };
}
