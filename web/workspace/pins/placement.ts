// Pin placement mode: the button switches it; the next click on the map ends it and opens New Pin.
import { DomEvent, type Map as LeafletMap } from 'leaflet';
import { state } from '../../shared/state';
import { showNewPinDialog } from './pin_dialog';

function showMode(button: HTMLButtonElement, map: LeafletMap): void {
  button.textContent = state.placingPin ? '📍' : '📌';
  button.classList.toggle('placing', state.placingPin);
  map.getContainer().style.cursor = state.placingPin ? 'crosshair' : '';
}

export function addPlacementButton(map: LeafletMap): void {
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'pin-place-btn';
  button.className = 'map-button pin-place-btn';
  button.title = 'Create Pin';
  button.textContent = '📌';
  DomEvent.disableClickPropagation(button);
  button.addEventListener('click', () => {
    state.placingPin = !state.placingPin;
    showMode(button, map);
  });
  map.getContainer().appendChild(button);

  map.on('click', (event) => {
    if (!state.placingPin) return;
    state.placingPin = false;
    showMode(button, map);
    showNewPinDialog(event.latlng.lat, event.latlng.lng);
  });
}
