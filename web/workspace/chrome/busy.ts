// A small "under way" notice for work that holds the page's only thread for a while (sealing or
// opening a whole set). Without it a large file would freeze the window with no sign of progress.

const BUSY_STYLE: Partial<CSSStyleDeclaration> = {
  position: 'fixed',
  top: '12px',
  left: '50%',
  transform: 'translateX(-50%)',
  // Above the standard dialog's overlay (2000), so it shows even while a dialog closes.
  zIndex: '3000',
  background: '#1f2937',
  color: '#fff',
  padding: '8px 16px',
  borderRadius: '6px',
  boxShadow: '0 2px 10px rgba(0,0,0,0.3)',
  fontSize: '14px',
  pointerEvents: 'none',
};

// Shows the notice and returns what removes it; removing twice is harmless.
export function showBusy(text: string): () => void {
  const box = document.createElement('div');
  box.className = 'busy-indicator';
  box.setAttribute('role', 'status');
  box.textContent = text;
  Object.assign(box.style, BUSY_STYLE);
  document.body.appendChild(box);
  return () => box.remove();
}

// Resolves once the browser has had a chance to paint what was just added. A page that is not
// shown gets no animation frames, so a short timer stands in for the frame there.
export function nextPaint(): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const go = (): void => {
      if (done) return;
      done = true;
      setTimeout(resolve, 0);
    };
    requestAnimationFrame(go);
    setTimeout(go, 100);
  });
}

// Runs `work` with the notice shown and painted first; the notice goes however the work ends.
export async function whileBusy<T>(text: string, work: () => Promise<T>): Promise<T> {
  const hide = showBusy(text);
  try {
    await nextPaint();
    return await work();
  } finally {
    hide();
  }
}
