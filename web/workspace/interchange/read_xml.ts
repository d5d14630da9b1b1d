// GPX and KML, parsed by xmldom rather than the browser's DOMParser so that reading runs in a
// worker as well, and converted to GeoJSON features one at a time.
import { gpxGen, kmlGen } from '@tmcw/togeojson';
import { DOMParser } from '@xmldom/xmldom';
import { Collector } from './read_geojson';
import { BROKEN_FILE, NOT_A_MAP_FILE } from './read_errors';

type XmlDocument = ReturnType<DOMParser['parseFromString']>;

// Any error, not only a fatal one, fails the file: a parser that goes on past one hands back a
// document with parts of the map silently missing or misplaced. Warnings (an unquoted attribute)
// lose nothing.
export function parseXml(text: string, root: 'gpx' | 'kml'): XmlDocument {
  let doc: XmlDocument;
  try {
    doc = new DOMParser({
      onError: (level) => {
        if (level !== 'warning') throw new Error(BROKEN_FILE);
      },
    }).parseFromString(text, 'text/xml');
  } catch {
    throw new Error(BROKEN_FILE);
  }
  if (doc.documentElement?.localName !== root) throw new Error(NOT_A_MAP_FILE);
  return doc;
}

// Waypoints become pins; routes and tracks drawings, a track of several segments one drawing per
// segment (each with the track's name and description), as the segments are drawn apart.
export function readGpxText(text: string): Collector {
  const out = new Collector();
  for (const feature of gpxGen(parseXml(text, 'gpx'))) out.feature(feature);
  return out;
}

// Placemarks in folders at any depth are read as if they were all at the top: a set has no folders.
// A placemark of several geometries gives one pin or drawing for each, all under its name.
export function readKmlText(text: string): Collector {
  const out = new Collector();
  for (const feature of kmlGen(parseXml(text, 'kml'))) out.feature(feature);
  return out;
}
