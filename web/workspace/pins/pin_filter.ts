// The text filter over the map: fades the pins that do not match, never removes them. The search
// index (state.pinSearchText) is keyed by pin id, so a change to one pin touches one entry; the map
// restyles only the markers it shows.
import { DomEvent } from 'leaflet';
import { state } from '../../shared/state';

// What a pin is searched by: title and note, in lower case.
export const pinSearchText = (title: unknown, note: unknown): string => `${String(title ?? '')} ${String(note ?? '')}`.toLowerCase();

export const filterQuery = (text: string): string => text.toLowerCase().trim();

export const pinMatches = (searchText: string | undefined, query: string): boolean => query === '' || (searchText ?? '').includes(query);

// The query in force ('' when none): set by typing, cleared by a redraw.
let query = '';
const listeners: (() => void)[] = [];

// Called after every change of the query in force.
export function onPinFilter(listener: () => void): void {
  listeners.push(listener);
}

export const pinFaded = (id: string): boolean => query !== '' && !pinMatches(state.pinSearchText.get(id), query);

// The ids of the pins that pass the query in force; undefined when none is in force.
export function pinFilterMatches(): string[] | undefined {
  if (query === '') return undefined;
  const ids: string[] = [];
  for (const [id, text] of state.pinSearchText) if (pinMatches(text, query)) ids.push(id);
  return ids;
}

export function applyPinFilter(text: string): void {
  query = filterQuery(text);
  for (const listener of listeners) listener();
}

// After a change to the pins every pin shows again; the text stays and the next keystroke filters.
export function resetPinFade(): void {
  if (query === '') return;
  query = '';
  for (const listener of listeners) listener();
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
