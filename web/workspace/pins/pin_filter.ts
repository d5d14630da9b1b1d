// The text filter over the map: fades the pins that do not match, never removes them. The search
// index (state.pinSearchText) is keyed by pin id, so a change to one pin touches one entry.
import { DomEvent } from 'leaflet';
import { state } from '../../shared/state';

const FADED = 0.15;

// What a pin is searched by: title and note, in lower case.
export const pinSearchText = (title: unknown, note: unknown): string => `${String(title ?? '')} ${String(note ?? '')}`.toLowerCase();

export const filterQuery = (text: string): string => text.toLowerCase().trim();

export const pinMatches = (searchText: string | undefined, query: string): boolean => query === '' || (searchText ?? '').includes(query);

// Which pins a query changes, given those faded now: only these markers need touching.
export function fadeChanges(index: ReadonlyMap<string, string>, faded: ReadonlySet<string>, query: string): { fade: string[]; restore: string[] } {
  const fade: string[] = [];
  const restore: string[] = [];
  for (const [id, text] of index) {
    const match = pinMatches(text, query);
    if (!match && !faded.has(id)) fade.push(id);
    else if (match && faded.has(id)) restore.push(id);
  }
  for (const id of faded) if (!index.has(id)) restore.push(id);
  return { fade, restore };
}

const faded = new Set<string>();

export function applyPinFilter(text: string): void {
  const { fade, restore } = fadeChanges(state.pinSearchText, faded, filterQuery(text));
  for (const id of fade) {
    state.markers.get(id)?.setOpacity(FADED);
    faded.add(id);
  }
  for (const id of restore) {
    state.markers.get(id)?.setOpacity(1);
    faded.delete(id);
  }
}

// After a change to the pins every pin shows again; the text stays and the next keystroke filters.
export function resetPinFade(): void {
  for (const id of faded) state.markers.get(id)?.setOpacity(1);
  faded.clear();
}

export function addPinFilter(container: HTMLElement): void {
  const input = document.createElement('input');
  input.type = 'text';
  input.id = 'pin-filter';
  input.className = 'pin-filter';
  input.placeholder = 'Filter pins...';
  // Typing and clicking in the box are not map gestures.
  DomEvent.disableClickPropagation(input);
  DomEvent.disableScrollPropagation(input);
  input.addEventListener('input', () => applyPinFilter(input.value));
  container.appendChild(input);
}
