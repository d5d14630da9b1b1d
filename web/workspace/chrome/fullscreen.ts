// The fullscreen button over the map. An installed app already has its own window, so there it is
// left out.
import { DomEvent } from 'leaflet';

const isStandalone = (): boolean => window.matchMedia?.('(display-mode: standalone)').matches ?? false;

export function toggleFullscreen(): void {
  const request = document.fullscreenElement
    ? document.exitFullscreen?.()
    : document.documentElement.requestFullscreen?.();
  request?.catch((error: unknown) => console.warn('fullscreen failed:', error));
}

// Goes into the map's container (the page's map-container unless another is given).
export function addFullscreenButton(container = document.getElementById('map-container')): void {
  if (isStandalone() || !container) return;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'map-button fullscreen-btn';
  button.title = 'Fullscreen';
  button.textContent = '⛶';
  // The button sits inside the map's container: keep its clicks from reaching the map (no drag,
  // no double-click zoom, no pin placed under it).
  DomEvent.disableClickPropagation(button);
  button.addEventListener('click', toggleFullscreen);
  container.appendChild(button);
}
