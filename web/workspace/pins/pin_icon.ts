// The teardrop marker icon of a pin, drawn from an SVG address so that nothing is fetched.
import L from 'leaflet';
import { displayColor } from './palette';

const PIN_PATH = 'M12 0C5.4 0 0 5.4 0 12c0 9 12 24 12 24s12-15 12-24c0-6.6-5.4-12-12-12z';

// One icon per colour: markers share it, and a redraw of thousands of pins builds a handful.
const icons = new Map<string, L.Icon>();

export function pinIconUrl(color: string): string {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 36" width="24" height="36">` +
    `<path d="${PIN_PATH}" fill="${color}"/><circle cx="12" cy="12" r="4" fill="#fff"/></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

export function pinIcon(requested: unknown): L.Icon {
  const color = displayColor(requested);
  let icon = icons.get(color);
  if (!icon) {
    icon = L.icon({ iconUrl: pinIconUrl(color), className: 'pin-marker', iconSize: [24, 36], iconAnchor: [12, 36], popupAnchor: [0, -36] });
    icons.set(color, icon);
  }
  return icon;
}
