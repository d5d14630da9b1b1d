// The text filter over the map: fades the pins that do not match, never removes them.
import { DomEvent } from 'leaflet';
import { state } from '../../shared/state';

export function applyPinFilter(text: string): void {
  const query = text.toLowerCase().trim();
  state.markers.forEach((marker, i) => {
    const match = query === '' || (state.pinSearchText[i] ?? '').includes(query);
    marker.setOpacity(match ? 1 : 0.15);
  });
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
