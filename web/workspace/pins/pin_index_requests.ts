// What the page asks of the pin index and what it answers, the same whether the index runs in a
// worker or, where there is none, on the page.
import type { Bounds, PinIndex, ViewItem } from './pin_clusters';

export type IndexRequest =
  | { type: 'put'; ids: string[]; lats: Float64Array; lngs: Float64Array }
  | { type: 'delete'; ids: string[] }
  | { type: 'clear' }
  // The ids that pass the filter; none: no filter in force.
  | { type: 'filter'; matching?: string[] }
  | { type: 'view'; seq: number; bounds: Bounds; zoom: number }
  | { type: 'expansion'; seq: number; clusterId: number };

// A cluster is faded when none of its pins passes the filter.
export type ShownItem = ViewItem & { faded?: boolean };

export type IndexAnswer = { type: 'view'; seq: number; items: ShownItem[] } | { type: 'expansion'; seq: number; zoom: number };

export function answerIndexRequest(index: PinIndex, filter: { matching?: Set<string> }, request: IndexRequest): IndexAnswer | undefined {
  switch (request.type) {
    case 'put':
      for (let i = 0; i < request.ids.length; i += 1) index.set(request.ids[i]!, request.lats[i]!, request.lngs[i]!);
      return undefined;
    case 'delete':
      for (const id of request.ids) index.delete(id);
      return undefined;
    case 'clear':
      index.clear();
      return undefined;
    case 'filter':
      filter.matching = request.matching ? new Set(request.matching) : undefined;
      return undefined;
    case 'view': {
      const items: ShownItem[] = index.size === 0 ? [] : index.view(request.bounds, request.zoom);
      const { matching } = filter;
      if (matching) {
        for (const item of items) if (item.kind === 'cluster') item.faded = !index.someInCluster(item.clusterId, (id) => matching.has(id));
      }
      return { type: 'view', seq: request.seq, items };
    }
    case 'expansion':
      return { type: 'expansion', seq: request.seq, zoom: index.expansionZoom(request.clusterId) };
  }
}
