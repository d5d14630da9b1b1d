// What the page asks of the pin index and what it answers, the same whether the index runs in a
// worker or, where there is none, on the page.
import { firstViews, type Bounds, type PinIndex, type SavedView, type ViewItem } from './pin_clusters';

export type IndexRequest =
  | { type: 'put'; ids: string[]; lats: Float64Array; lngs: Float64Array }
  | { type: 'delete'; ids: string[] }
  | { type: 'clear' }
  // The ids that pass the filter; none: no filter in force.
  | { type: 'filter'; matching?: string[] }
  | { type: 'view'; seq: number; bounds: Bounds; zoom: number }
  | { type: 'expansion'; seq: number; clusterId: number }
  // The views to keep with the set's sealed copy, for a map showing `bounds` at `zoom`.
  | { type: 'views'; seq: number; bounds: Bounds; zoom: number };

// A cluster is faded when none of its pins passes the filter.
export type ShownItem = ViewItem & { faded?: boolean };

export type IndexAnswer =
  | { type: 'view'; seq: number; items: ShownItem[] }
  | { type: 'expansion'; seq: number; zoom: number }
  | { type: 'views'; seq: number; views: SavedView[] };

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
      try {
        return { type: 'expansion', seq: request.seq, zoom: index.expansionZoom(request.clusterId) };
      } catch {
        // An id of an earlier build: the page zooms in by a step.
        return { type: 'expansion', seq: request.seq, zoom: -1 };
      }
    case 'views':
      return { type: 'views', seq: request.seq, views: index.size === 0 ? [] : firstViews(index, request.bounds, request.zoom) };
  }
}
