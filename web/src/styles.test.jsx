import { describe, expect, it } from 'vitest';
import { render, waitFor } from '@testing-library/react';
import { readFileSync } from 'node:fs';
import FileBrowser from './FileBrowser.jsx';
import SyncPanel from './SyncPanel.jsx';
import { installFakeNative, reply } from './test/fakeNative.js';

const sheet = readFileSync(`${import.meta.dirname}/styles.css`, 'utf8');

// The page's own sheet, applied to the components as they draw.
function withSheet() {
  const style = document.createElement('style');
  style.textContent = sheet;
  document.head.append(style);
  return () => style.remove();
}

const LONG = `/home/ada/${'cartella molto lunga/'.repeat(20)}Velnor Drive`;

describe('style sheet', () => {
  it('keeps the sync panel’s folder icon whole and cuts a long path with its ellipsis', async () => {
    const remove = withSheet();
    try {
      installFakeNative({ commands: { sync_default_folder: () => LONG, sync_status: () => ({ running: false, folder: '' }) } });
      render(<SyncPanel onClose={() => {}} />);
      await waitFor(() => expect(document.querySelector('.sync-folder').title).toBe(LONG));
      const folder = document.querySelector('.sync-folder');
      const icon = getComputedStyle(folder.querySelector('svg'));
      expect(icon.flexShrink).toBe('0');
      const text = folder.querySelector('.sync-folder-text');
      expect(text.textContent).toBe(LONG);
      expect(getComputedStyle(text)).toMatchObject({ minWidth: '0px', overflow: 'hidden', textOverflow: 'ellipsis' });
      // One line (inherited), and the row's middle column may shrink below the path's width.
      expect(getComputedStyle(folder)).toMatchObject({ whiteSpace: 'nowrap', minWidth: '0px' });
    } finally {
      remove();
    }
  });

  it('gives a name cell room for accents above capitals without growing the row', async () => {
    const remove = withSheet();
    try {
      installFakeNative({
        credentials: { 'auth.token': 'tok' },
        service: () =>
          reply(200, { json: { files: [{ uid: 'f1', name: 'Ábaco.md', type: 'file', size: 1, updatedAt: '2024-03-05T10:00:00Z' }], breadcrumb: [] } }),
      });
      render(<FileBrowser user={{ email: 'ada@velnor.it' }} onLogout={() => {}} />);
      const name = await waitFor(() => {
        const found = document.querySelector('.row-name .name');
        expect(found?.textContent).toBe('Ábaco.md');
        return found;
      });
      const style = getComputedStyle(name);
      expect(style.overflow).toBe('hidden');
      const pad = [style.paddingTop, style.paddingBottom].map(parseFloat);
      const margin = [style.marginTop, style.marginBottom].map(parseFloat);
      for (const [i, p] of pad.entries()) {
        expect(p).toBeGreaterThanOrEqual(2);
        expect(margin[i]).toBe(-p);
      }
    } finally {
      remove();
    }
  });
});
