// Map views as they travel in records, files and messages, checked before use.

// The zoom a view without a usable zoom gets.
export const DEFAULT_VIEW_ZOOM = 5;

// Views come from the store, from files and from peers: only a pair of finite numbers is a centre.
export function isMapCenter(value: unknown): value is [number, number] {
  return (
    Array.isArray(value) &&
    value.length === 2 &&
    typeof value[0] === 'number' &&
    typeof value[1] === 'number' &&
    Number.isFinite(value[0]) &&
    Number.isFinite(value[1])
  );
}

export function viewZoom(zoom: unknown): number {
  return typeof zoom === 'number' && Number.isFinite(zoom) && zoom !== 0 ? zoom : DEFAULT_VIEW_ZOOM;
}
