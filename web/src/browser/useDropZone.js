import { useRef, useState } from 'react';

// Shows the overlay while files are dragged over the page; enter and leave
// come for every child crossed, so a depth count tells when the drag left.
export function useDropZone(onFiles) {
  const [overlay, setOverlay] = useState(false);
  const dragDepth = useRef(0);

  const handlers = {
    onDragEnter(event) {
      event.preventDefault();
      dragDepth.current += 1;
      if (Array.from(event.dataTransfer?.types ?? []).includes('Files')) setOverlay(true);
    },
    onDragLeave() {
      dragDepth.current -= 1;
      if (dragDepth.current <= 0) {
        dragDepth.current = 0;
        setOverlay(false);
      }
    },
    onDragOver(event) {
      event.preventDefault();
    },
    onDrop(event) {
      event.preventDefault();
      dragDepth.current = 0;
      setOverlay(false);
      const files = Array.from(event.dataTransfer?.files ?? []);
      if (files.length > 0) onFiles(files);
    },
  };

  return { overlay, handlers };
}
