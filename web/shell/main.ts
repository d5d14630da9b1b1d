// The page's entry. The map library's, the drawing library's and the font's stylesheets are
// bundled with the page so that it looks right with no network at all; ours comes last to win.
import 'leaflet/dist/leaflet.css';
import 'leaflet-draw/dist/leaflet.draw.css';
// Weights in use: body text 400, set names and buttons 500, the open set 600, headings 700.
import '@fontsource/geist-mono/400.css';
import '@fontsource/geist-mono/500.css';
import '@fontsource/geist-mono/600.css';
import '@fontsource/geist-mono/700.css';
import './styles.css';
import { startApp } from './startup';

// startApp shows its own failures in the map container; this only keeps a stray rejection visible.
startApp().catch((error: unknown) => console.error('startApp failed:', error));
