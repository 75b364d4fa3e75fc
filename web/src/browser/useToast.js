import { useCallback, useState } from 'react';
import { messageOf } from '../format.js';

const TOAST_MS = 3500;

// One toast at a time: the newest message replaces what is shown.
export function useToast() {
  const [toast, setToast] = useState(null);

  const raise = useCallback((kind, msg) => {
    setToast({ kind, msg });
    setTimeout(() => setToast(null), TOAST_MS);
  }, []);

  // Runs one user action: a failure becomes an error toast with its own text,
  // or the fallback when it carries none.
  const attempt = useCallback(
    async (action, fallback = 'Errore') => {
      try {
        await action();
      } catch (error) {
        raise('err', messageOf(error) || fallback);
      }
    },
    [raise],
  );

  return { toast, raise, attempt };
}
