// A small, non-modal note while a big set opens: "Opening map… 12,000 / 50,000". Shown only once an
// opening has taken half a second, so ordinary sets open without it flashing by.
import { state } from '../shared/state';

const SHOW_AFTER_MS = 500;

interface Job {
  done: number;
  total: number;
  started: number;
}

export interface OpeningProgress {
  total: (count: number) => void;
  add: (count: number) => void;
  end: () => void;
}

const jobs = new Set<Job>();
let box: HTMLElement | undefined;
let timer: ReturnType<typeof setTimeout> | undefined;

const count = (n: number): string => n.toLocaleString('en-US');

function render(): void {
  if (jobs.size === 0) {
    box?.remove();
    box = undefined;
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    return;
  }
  const oldest = Math.min(...[...jobs].map((j) => j.started));
  const wait = oldest + SHOW_AFTER_MS - performance.now();
  if (wait > 0) {
    if (timer === undefined) {
      timer = setTimeout(() => {
        timer = undefined;
        render();
      }, wait);
    }
    return;
  }
  let done = 0;
  let total = 0;
  for (const job of jobs) {
    done += job.done;
    total += job.total;
  }
  // Nothing counted yet (the ids are still being read, or the set is empty): nothing to show.
  if (total === 0) {
    box?.remove();
    box = undefined;
    return;
  }
  if (!box) {
    box = document.createElement('div');
    box.id = 'opening-progress';
    box.setAttribute('role', 'status');
    Object.assign(box.style, {
      position: 'absolute',
      left: '50%',
      bottom: '24px',
      transform: 'translateX(-50%)',
      zIndex: '1000',
      padding: '4px 10px',
      borderRadius: '4px',
      background: 'rgba(0,0,0,0.7)',
      color: '#fff',
      font: '13px sans-serif',
      pointerEvents: 'none',
    });
    (state.map?.getContainer() ?? document.body).appendChild(box);
  }
  box.textContent = `Opening map\u2026 ${count(Math.min(done, total))} / ${count(total)}`;
}

export function openingProgress(): OpeningProgress {
  const job: Job = { done: 0, total: 0, started: performance.now() };
  jobs.add(job);
  render();
  return {
    total: (n) => {
      job.total = n;
      render();
    },
    add: (n) => {
      job.done += n;
      render();
    },
    end: () => {
      jobs.delete(job);
      render();
    },
  };
}
