// The page's handle on the pin index: in a worker where the page can start one, else on the page.
// Positions are sent in batches; views and expansion zooms come back as promises. If the worker
// fails, the index is rebuilt on the page from the positions kept here, and nothing is lost.
import { PinIndex, type Bounds, type SavedView } from './pin_clusters';
import { answerIndexRequest, type IndexAnswer, type IndexRequest, type ShownItem } from './pin_index_requests';

const SEND_EVERY = 5000;

export class PinIndexClient {
  private worker?: Worker;
  private local?: { index: PinIndex; filter: { matching?: Set<string> } };
  private readonly positions = new Map<string, [number, number]>();
  private matching?: string[];
  private readonly pending = new Map<number, { request: IndexRequest; resolve: (answer: IndexAnswer) => void }>();
  private seq = 0;
  private batch: { ids: string[]; lats: number[]; lngs: number[] } = { ids: [], lats: [], lngs: [] };

  constructor() {
    try {
      if (typeof Worker === 'function') {
        this.worker = new Worker(new URL('./pin_index_worker.ts', import.meta.url), { type: 'module', name: 'pin-index' });
        this.worker.onmessage = (event: MessageEvent<IndexAnswer>) => this.answered(event.data);
        this.worker.onerror = (event) => {
          event.preventDefault();
          console.error('pin index worker failed; the index runs on the page:', event.message);
          this.toPage();
        };
      }
    } catch (error) {
      console.error('no pin index worker; the index runs on the page:', error);
      this.worker = undefined;
    }
    if (!this.worker) this.toPage();
  }

  get size(): number {
    return this.positions.size;
  }

  // True when the position is new or changed.
  put(id: string, lat: number, lng: number): boolean {
    const old = this.positions.get(id);
    if (old && old[0] === lat && old[1] === lng) return false;
    this.positions.set(id, [lat, lng]);
    this.batch.ids.push(id);
    this.batch.lats.push(lat);
    this.batch.lngs.push(lng);
    // A set opening hands over its positions as they come, so the index takes them in while the
    // page is still opening the rest.
    if (this.batch.ids.length >= SEND_EVERY) this.flush();
    return true;
  }

  delete(id: string): boolean {
    if (!this.positions.delete(id)) return false;
    this.flush();
    this.send({ type: 'delete', ids: [id] });
    return true;
  }

  clear(): void {
    this.positions.clear();
    this.batch = { ids: [], lats: [], lngs: [] };
    this.send({ type: 'clear' });
  }

  // The ids that pass the filter in force; undefined: none in force.
  filter(matching: string[] | undefined): void {
    this.matching = matching;
    this.send({ type: 'filter', matching });
  }

  view(bounds: Bounds, zoom: number): Promise<ShownItem[]> {
    return this.ask({ type: 'view', seq: ++this.seq, bounds, zoom }).then((answer) => (answer.type === 'view' ? answer.items : []));
  }

  // -1 when the index has no such cluster (an id of an earlier build).
  expansionZoom(clusterId: number): Promise<number> {
    return this.ask({ type: 'expansion', seq: ++this.seq, clusterId }).then((answer) => (answer.type === 'expansion' ? answer.zoom : -1));
  }

  savedViews(bounds: Bounds, zoom: number): Promise<SavedView[]> {
    return this.ask({ type: 'views', seq: ++this.seq, bounds, zoom }).then((answer) => (answer.type === 'views' ? answer.views : []));
  }

  private ask(request: Extract<IndexRequest, { seq: number }>): Promise<IndexAnswer> {
    this.flush();
    return new Promise((resolve) => {
      this.pending.set(request.seq, { request, resolve });
      this.send(request);
    });
  }

  private flush(): void {
    if (this.batch.ids.length === 0) return;
    const { ids, lats, lngs } = this.batch;
    this.batch = { ids: [], lats: [], lngs: [] };
    this.send({ type: 'put', ids, lats: Float64Array.from(lats), lngs: Float64Array.from(lngs) });
  }

  private send(request: IndexRequest): void {
    if (this.worker) {
      const transfer = request.type === 'put' ? [request.lats.buffer, request.lngs.buffer] : [];
      this.worker.postMessage(request, transfer);
      return;
    }
    const { index, filter } = this.local!;
    const answer = answerIndexRequest(index, filter, request);
    // Answered after the caller has its promise, as a worker would.
    if (answer) queueMicrotask(() => this.answered(answer));
  }

  private answered(answer: IndexAnswer): void {
    const asked = this.pending.get(answer.seq);
    this.pending.delete(answer.seq);
    asked?.resolve(answer);
  }

  // From now on the index lives on the page, filled from the positions kept here; questions the
  // worker left unanswered are answered here.
  private toPage(): void {
    this.worker?.terminate();
    this.worker = undefined;
    const index = new PinIndex();
    for (const [id, [lat, lng]] of this.positions) index.set(id, lat, lng);
    this.batch = { ids: [], lats: [], lngs: [] };
    this.local = { index, filter: { matching: this.matching ? new Set(this.matching) : undefined } };
    for (const { request } of this.pending.values()) this.send(request);
  }
}
