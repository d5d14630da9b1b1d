// The drawing toolbar: four buttons at the right edge, each driving one of the drawing library's
// shape handlers. At most one is active; a finished shape opens the New Drawing dialog.
import L from 'leaflet';
import 'leaflet-draw';
import { showDrawingDialog } from './drawing_dialog';
import type { DrawingFeature } from './feature';
import { formatArea, formatLength } from './measurements';

// The library's tooltips while drawing show lengths and areas through these two. Its own area text
// assigns an undeclared variable, which throws in a strict-mode bundle, and neither follows the
// user's units: ours replace them.
Object.assign(L.GeometryUtil, {
  readableArea: (area: number) => formatArea(area),
  readableDistance: (distance: number) => formatLength(distance),
});

const SHAPE_STYLE = { color: '#2563eb', weight: 2, fillOpacity: 0.15 };

interface Tool {
  kind: 'polyline' | 'polygon' | 'rectangle' | 'circle';
  title: string;
  icon: string; // 16 × 16 line icon drawn in the current text colour
  handler: (map: L.Map) => L.Draw.Feature;
}

const svg = (body: string): string =>
  `<svg viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor">${body}</svg>`;

const TOOLS: Tool[] = [
  {
    kind: 'polyline',
    title: 'Polyline',
    icon: svg('<polyline points="2,14 6,6 10,10 14,2" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>'),
    handler: (map) => new L.Draw.Polyline(map as L.DrawMap, { shapeOptions: SHAPE_STYLE }),
  },
  {
    kind: 'polygon',
    title: 'Polygon',
    icon: svg('<path d="M8 2L14 6L12 12L4 12L2 6Z" stroke-width="1.5"/>'),
    handler: (map) => new L.Draw.Polygon(map as L.DrawMap, { shapeOptions: SHAPE_STYLE, allowIntersection: false, showArea: true }),
  },
  {
    kind: 'rectangle',
    title: 'Rectangle',
    icon: svg('<rect x="2" y="3" width="12" height="10" rx="1" stroke-width="1.5"/>'),
    handler: (map) => new L.Draw.Rectangle(map as L.DrawMap, { shapeOptions: SHAPE_STYLE }),
  },
  {
    kind: 'circle',
    title: 'Circle',
    icon: svg('<circle cx="8" cy="8" r="6" stroke-width="1.5"/>'),
    handler: (map) => new L.Draw.Circle(map as L.DrawMap, { shapeOptions: SHAPE_STYLE }),
  },
];

// The drawn layer as a feature; a circle's radius (metres) goes into its properties.
export function shapeFeature(layer: L.Layer): DrawingFeature {
  const feature = (layer as L.Polyline | L.Circle).toGeoJSON() as unknown as DrawingFeature;
  if (layer instanceof L.Circle) feature.properties = { ...(feature.properties ?? {}), radius: layer.getRadius() };
  return feature;
}

export function addDrawingToolbar(map: L.Map): void {
  const bar = document.createElement('div');
  bar.className = 'draw-toolbar';
  L.DomEvent.disableClickPropagation(bar);

  let active: { button: HTMLButtonElement; handler: L.Draw.Feature } | undefined;
  const deactivate = (): void => {
    if (!active) return;
    const { button, handler } = active;
    // Cleared first: disabling the handler fires draw:drawstop, which comes back here.
    active = undefined;
    button.classList.remove('active');
    handler.disable();
  };

  for (const tool of TOOLS) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'draw-tool-btn';
    button.dataset.tool = tool.kind;
    button.title = tool.title;
    button.innerHTML = tool.icon;
    button.addEventListener('click', () => {
      const wasActive = active?.button === button;
      deactivate();
      if (wasActive) return;
      const handler = tool.handler(map);
      active = { button, handler };
      button.classList.add('active');
      handler.enable();
    });
    bar.appendChild(button);
  }
  map.getContainer().appendChild(bar);

  map.on(L.Draw.Event.CREATED, (event) => {
    deactivate();
    // The drawn layer is not kept: the shape shows once it is saved and drawn from the store.
    showDrawingDialog(shapeFeature((event as L.DrawEvents.Created).layer));
  });
  map.on(L.Draw.Event.DRAWSTOP, deactivate);
}
