// The page's handle on the pin index: batches of positions, views with clusters faded by the
// filter, and a worker that fails handing over to the page with every position and question kept.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { PinIndexClient } from '../../workspace/pins/pin_index_client';
import type { Bounds } from '../../workspace/pins/pin_clusters';

const WORLD: Bounds = [-180, -85, 180, 85];

function fill(client: PinIndexClient, n: number): void {
  for (let i = 0; i < n; i += 1) client.put(`p${i}`, 50 + (i % 30) * 0.001, (Math.floor(i / 30)) * 0.001);
}

// A worker that takes messages and never answers, then fails.
class FailingWorker {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: { message: string; preventDefault: () => void }) => void) | null = null;
  readonly received: unknown[] = [];
  static last?: FailingWorker;
  constructor() {
    FailingWorker.last = this;
  }
  postMessage(message: unknown): void {
    this.received.push(message);
  }
  terminate(): void {}
  fail(): void {
    this.onerror?.({ message: 'boom', preventDefault: () => undefined });
  }
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('pin index client', () => {
  it('on the page: a crowd shows as clusters, faded where no pin passes the filter', async () => {
    vi.stubGlobal('Worker', undefined);
    const client = new PinIndexClient();
    fill(client, 900);
    // A page of a set's copy comes in one go.
    const many = Array.from({ length: 100 }, (_, i) => `q${i}`);
    client.putMany(many, new Float64Array(100).fill(50.01), Float64Array.from(many, (_, i) => i * 0.001));
    const items = await client.view(WORLD, 3);
    const clusters = items.filter((i) => i.kind === 'cluster');
    expect(clusters.reduce((n, c) => n + (c.kind === 'cluster' ? c.count : 0), 0)).toBe(1000);
    expect(clusters.every((c) => !c.faded)).toBe(true);
    client.filter(['nobody']);
    expect((await client.view(WORLD, 3)).every((i) => i.kind !== 'cluster' || i.faded)).toBe(true);
    client.filter(['p5']);
    expect((await client.view(WORLD, 3)).some((i) => i.kind === 'cluster' && !i.faded)).toBe(true);
    const [first] = clusters;
    expect(await client.expansionZoom(first!.kind === 'cluster' ? first!.clusterId : -1)).toBeGreaterThan(3);
    client.delete('p0');
    client.clear();
    expect(await client.view(WORLD, 3)).toEqual([]);
  });

  it('a worker that fails: the page takes over with every position, and unanswered views are answered', async () => {
    vi.stubGlobal('Worker', FailingWorker);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const client = new PinIndexClient();
    fill(client, 10);
    const view = client.view(WORLD, 12);
    expect(FailingWorker.last!.received.map((m) => (m as { type: string }).type)).toEqual(['put', 'view']);
    fill(client, 20); // ten more after the last batch sent (and the first ten again)
    FailingWorker.last!.fail();
    await expect(view).resolves.toHaveLength(20);
    expect(await client.view(WORLD, 12)).toHaveLength(20);
  });
});
