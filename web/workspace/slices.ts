// Long work on the page in slices: each runs for at most a budget, then gives the page a turn
// (input, painting) before the next.
interface SchedulerWithYield {
  yield?: () => Promise<void>;
}

// A macrotask without the 4 ms clamp that nested timers get; scheduler.yield where the browser has it.
export function yieldToPage(): Promise<void> {
  const scheduler = (globalThis as { scheduler?: SchedulerWithYield }).scheduler;
  if (typeof scheduler?.yield === 'function') return scheduler.yield();
  if (typeof MessageChannel === 'function') {
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    });
  }
  return new Promise((resolve) => setTimeout(resolve, 0));
}

export const SLICE_BUDGET_MS = 12;

// Tells when the current slice has used its budget; `next` yields and starts a new one.
export class Slicer {
  private start = performance.now();
  constructor(private readonly budget = SLICE_BUDGET_MS) {}

  due(): boolean {
    return performance.now() - this.start >= this.budget;
  }

  async next(): Promise<void> {
    await yieldToPage();
    this.start = performance.now();
  }
}
