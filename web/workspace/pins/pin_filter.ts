// The text filter over the map: fades the pins that do not match, never removes them. A pin's
// search text is made from its title and note when a query first needs it and kept in
// state.pinSearchText by pin id (a change to the pin drops it); the map restyles only the markers
// it shows.
import { DomEvent } from 'leaflet';
import { state } from '../../shared/state';

// What a pin is searched by: title and note, in lower case.
export const pinSearchText = (title: unknown, note: unknown): string => `${String(title ?? '')} ${String(note ?? '')}`.toLowerCase();

export const filterQuery = (text: string): string => text.toLowerCase().trim();

export const pinMatches = (searchText: string | undefined, query: string): boolean => query === '' || (searchText ?? '').includes(query);

// Where the pins' texts come from: the pins on the map. Without one, only the kept texts are searched.
export interface PinTexts {
  ids: () => Iterable<string>;
  text: (id: string) => [unknown, unknown] | undefined;
}
let source: PinTexts | undefined;

export function setPinTexts(texts: PinTexts): void {
  source = texts;
}

function searchTextOf(id: string): string | undefined {
  let text = state.pinSearchText.get(id);
  if (text === undefined && source) {
    const parts = source.text(id);
    if (parts) {
      text = pinSearchText(parts[0], parts[1]);
      state.pinSearchText.set(id, text);
    }
  }
  return text;
}

// The query in force ('' when none): set by typing, cleared by a redraw.
let query = '';
const listeners: (() => void)[] = [];

// Called after every change of the query in force.
export function onPinFilter(listener: () => void): void {
  listeners.push(listener);
}

export const pinFaded = (id: string): boolean => query !== '' && !pinMatches(searchTextOf(id), query);

// The ids of the pins that pass the query in force; undefined when none is in force.
export function pinFilterMatches(): string[] | undefined {
  if (query === '') return undefined;
  const ids: string[] = [];
  for (const id of source ? source.ids() : [...state.pinSearchText.keys()]) if (pinMatches(searchTextOf(id), query)) ids.push(id);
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
