// The page's handle on the pin index: in a worker where the page can start one, else on the page.
// Positions are sent in batches; views and expansion zooms come back as promises. If the worker
// fails, the index is rebuilt on the page from the changes kept here, and nothing is lost.
import { PinIndex, type Bounds, type SavedView } from './pin_clusters';
import { answerIndexRequest, type IndexAnswer, type IndexRequest, type ShownItem } from './pin_index_requests';

const SEND_EVERY = 5000;

export class PinIndexClient {
  private worker?: Worker;
  private local?: { index: PinIndex; filter: { matching?: Set<string> } };
  // Every change sent since the last clear, to build the index again on the page if the worker
  // fails (no map of positions: a set's opening hands over tens of thousands at once).
  private sent: IndexRequest[] = [];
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

  // The caller tells new or moved positions only.
  put(id: string, lat: number, lng: number): void {
    this.batch.ids.push(id);
    this.batch.lats.push(lat);
    this.batch.lngs.push(lng);
    // A set opening hands over its positions as they come, so the index takes them in while the
    // page is still opening the rest.
    if (this.batch.ids.length >= SEND_EVERY) this.flush();
  }

  // Many at once, as they are (the arrays are the index's from now on).
  putMany(ids: readonly string[], lats: Float64Array, lngs: Float64Array): void {
    this.flush();
    this.send({ type: 'put', ids: ids as string[], lats, lngs });
  }

  delete(id: string): void {
    this.flush();
    this.send({ type: 'delete', ids: [id] });
  }

  clear(): void {
    this.sent = [];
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
    if (request.type === 'put' || request.type === 'delete') this.sent.push(request);
    if (this.worker) {
      // Copied, not transferred: the arrays stay here for a rebuild on the page.
      this.worker.postMessage(request);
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
    const filter = { matching: this.matching ? new Set(this.matching) : undefined };
    const index = new PinIndex();
    for (const change of this.sent) answerIndexRequest(index, filter, change);
    this.local = { index, filter };
    this.flush();
    for (const { request } of this.pending.values()) this.send(request);
  }
}
