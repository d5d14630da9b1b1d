// @vitest-environment node
// Map files of other tools read into pins and drawings, the way the import worker reads them: with
// no DOM here, nothing may lean on the page's window or document.
import { describe, expect, it } from 'vitest';
import { strToU8, zipSync } from 'fflate';
import { detectFormat } from '../../workspace/interchange/detect_format';
import {
  SKIP_BAD_COORDINATES,
  SKIP_NO_COORDINATES,
  SKIP_TOO_FEW_POINTS,
  SKIP_UNSUPPORTED,
  type ExchangeItem,
  type ReadResult,
} from '../../workspace/interchange/exchange_items';
import {
  BROKEN_FILE,
  FILE_TOO_BIG,
  MAX_IMPORT_BYTES,
  NOT_A_MAP_FILE,
  ROAMLET_EXPORT,
  UNPACKS_TOO_BIG,
  readMapFile,
  summaryText,
} from '../../workspace/interchange/read_map_file';
import { bytes, drawing, HOSTILE, pin, read } from './interchange_fixtures';

const json = (value: unknown): ReadResult => read(JSON.stringify(value));

describe('telling formats apart by content', () => {
  const zip = zipSync({ 'doc.kml': strToU8('<kml/>') });
  it.each([
    ['a zip', zip, 'kmz'],
    ['a FeatureCollection after a BOM and spaces', bytes('\ufeff \n {"type":"FeatureCollection","features":[]}'), 'geojson'],
    ['GeoJSON with sorted keys', bytes('{"bbox":[0,0,1,1],"features":[],"type":"FeatureCollection"}'), 'geojson'],
    ['GeoJSON whose properties hold Roamlet-like members', bytes('{"properties":{"pins":[],"keys":1},"type":"Feature","geometry":null}'), 'geojson'],
    ['a bare geometry', bytes('{"type":"Point","coordinates":[1,2]}'), 'geojson'],
    ["Roamlet's export", bytes('{"name":"Trip","keys":null,"map_center":null,"map_zoom":null,"pins":[],"drawings":[]}'), 'roamlet'],
    ["Roamlet's sealed export", bytes('ENCRYPTED:c2FsdA:Y2lwaGVy:bm9uY2U'), 'roamlet'],
    ['JSON of something else', bytes('{"name":"web","type":"module","dependencies":{}}'), undefined],
    ['GPX past a declaration, a comment and a document type', bytes('<?xml version="1.0"?>\n<!-- hi --><!DOCTYPE gpx [<!ELEMENT gpx ANY>]>\n<gpx version="1.1"/>'), 'gpx'],
    ['KML with a prefixed root', bytes('<kml:kml xmlns:kml="http://www.opengis.net/kml/2.2"/>'), 'kml'],
    ['KML in UTF-16 with its mark', new Uint8Array([0xff, 0xfe, ...[...'<kml/>'].flatMap((c) => [c.charCodeAt(0), 0])]), 'kml'],
    ['other XML', bytes('<html><body/></html>'), undefined],
    ['plain text', bytes('lat,lng\n1,2'), undefined],
    ['nothing', new Uint8Array(0), undefined],
  ])('%s', (_name, input, format) => {
    expect(detectFormat(input)).toBe(format);
  });
});

describe('GeoJSON', () => {
  it('reads every kind of geometry, checks each position and colour, and counts what it leaves out', () => {
    const result = json({
      type: 'FeatureCollection',
      features: [
        { type: 'Feature', geometry: { type: 'Point', coordinates: [8.54, 47.37, 408] }, properties: { name: 'Zürich', description: 'Lake', 'marker-color': '#E11' } },
        { type: 'Feature', geometry: { type: 'MultiPoint', coordinates: [[1, 2], [3, 4]] }, properties: { title: 'twins', color: 'red' } },
        { type: 'Feature', geometry: { type: 'LineString', coordinates: [[0, 0], [1, 1]] }, properties: { name: HOSTILE, desc: '<i>x</i>', stroke: '#2563EB', arrow: true } },
        { type: 'Feature', geometry: { type: 'MultiLineString', coordinates: [[[0, 0], [1, 0]], [[2, 2], [3, 3]]] }, properties: null },
        {
          type: 'Feature',
          // An open outer ring is closed; a degenerate hole dropped, a real one kept.
          geometry: { type: 'Polygon', coordinates: [[[0, 0], [10, 0], [10, 10], [0, 10]], [[2, 2], [3, 2], [3, 3], [2, 2]], [[5, 5], [5, 5]]] },
          properties: { name: 'field', fill: '#16a34a', stroke: '#000000' },
        },
        { type: 'Feature', geometry: { type: 'Point', coordinates: [2, 48] }, properties: { name: 'ring', radius: 250, stroke: '#7c3aed' } },
        { type: 'Feature', geometry: { type: 'GeometryCollection', geometries: [{ type: 'Point', coordinates: [5, 5] }, { type: 'LineString', coordinates: [[5, 5]] }] }, properties: { note: 'both' } },
        { type: 'Feature', geometry: null, properties: { name: 'nowhere' } },
        { type: 'Feature', geometry: { type: 'Point', coordinates: [10, 95] }, properties: {} },
        { type: 'Feature', geometry: { type: 'LineString', coordinates: [[0, 0], ['1', 1]] }, properties: {} },
        { type: 'Feature', geometry: { type: 'Point', coordinates: [0, 0] }, properties: { radius: -5 } },
        { type: 'Feature', geometry: { type: 'Curve', coordinates: [] }, properties: {} },
        'not a feature',
      ],
    });
    expect(result.format).toBe('geojson');
    expect(result.items).toEqual([
      pin(47.37, 8.54, 'Zürich', 'Lake', '#ee1111'),
      pin(2, 1, 'twins'),
      pin(4, 3, 'twins'),
      drawing({ type: 'LineString', coordinates: [[0, 0], [1, 1]] }, { title: HOSTILE, note: '<i>x</i>', color: '#2563eb', arrow: true }),
      drawing({ type: 'LineString', coordinates: [[0, 0], [1, 0]] }, {}),
      drawing({ type: 'LineString', coordinates: [[2, 2], [3, 3]] }, {}),
      drawing(
        { type: 'Polygon', coordinates: [[[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]], [[2, 2], [3, 2], [3, 3], [2, 2]]] },
        { title: 'field', color: '#16a34a' },
      ),
      drawing({ type: 'Point', coordinates: [2, 48] }, { title: 'ring', radius: 250, color: '#7c3aed' }),
      pin(5, 5, '', 'both'),
      pin(0, 0, ''),
    ]);
    expect(result.skipped).toEqual([
      { reason: SKIP_TOO_FEW_POINTS, count: 1 },
      { reason: SKIP_NO_COORDINATES, count: 1 },
      { reason: SKIP_BAD_COORDINATES, count: 2 },
      { reason: SKIP_UNSUPPORTED, count: 2 },
    ]);
  });

  it.each([
    ['a single Feature', { type: 'Feature', geometry: { type: 'Point', coordinates: [1, 2] }, properties: { name: 'one' } }, [pin(2, 1, 'one')]],
    ['a bare geometry', { type: 'MultiPolygon', coordinates: [[[[0, 0], [1, 0], [1, 1], [0, 0]]]] }, [drawing({ type: 'Polygon', coordinates: [[[0, 0], [1, 0], [1, 1], [0, 0]]] }, {})]],
    ['an empty collection', { type: 'FeatureCollection', features: [] }, []],
  ])('reads %s', (_name, value, items) => {
    expect(json(value).items).toEqual(items);
  });

  it.each([
    ['JSON that is not GeoJSON', '{"title":"notes","entries":[1,2]}', NOT_A_MAP_FILE],
    ['a collection without a list of features', '{"type":"FeatureCollection","features":{"a":1}}', NOT_A_MAP_FILE],
    ['GeoJSON cut short', '{"type":"FeatureCollection","features":[{"type":"Feature",', BROKEN_FILE],
    ["Roamlet's own export", '{"name":"x","pins":[],"drawings":[]}', ROAMLET_EXPORT],
    ['a CSV', 'lat,lng\n1,2\n', NOT_A_MAP_FILE],
  ])('refuses %s with a message for the user', (_name, text, message) => {
    expect(() => read(text)).toThrow(message);
  });

  it('refuses a file past the size limit before reading any of it', () => {
    const big = new Uint8Array(0);
    Object.defineProperty(big, 'length', { value: MAX_IMPORT_BYTES + 1 });
    expect(() => readMapFile(big)).toThrow(FILE_TOO_BIG);
  });
});

const GPX = `<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1">
  <wpt lat="47.3769" lon="8.5417"><name>Zürich</name><desc>&lt;script&gt;alert(1)&lt;/script&gt;</desc></wpt>
  <wpt lat="35.6762" lon="139.6503"><name>東京</name><cmt>capital</cmt></wpt>
  <wpt lat="91" lon="0"><name>beyond the pole</name></wpt>
  <rte><name>route</name><rtept lat="1" lon="1"/><rtept lat="2" lon="2"/></rte>
  <trk>
    <name>three days</name><desc>walk</desc>
    <extensions><line xmlns="http://www.topografix.com/GPX/gpx_style/0/2"><color>E11D48</color></line></extensions>
    <trkseg><trkpt lat="46.0" lon="7.0"><ele>1200</ele></trkpt><trkpt lat="46.1" lon="7.1"/></trkseg>
    <trkseg><trkpt lat="46.2" lon="7.2"/><trkpt lat="46.3" lon="7.3"/><trkpt lat="46.4" lon="7.4"/></trkseg>
    <trkseg><trkpt lat="46.5" lon="7.5"/><trkpt lat="46.6" lon="7.6"/></trkseg>
  </trk>
</gpx>`;

describe('GPX', () => {
  it('reads waypoints as pins and a track of several segments as one drawing per segment', () => {
    const result = read(GPX);
    expect(result.format).toBe('gpx');
    const track = (coordinates: number[][]): ExchangeItem =>
      drawing({ type: 'LineString', coordinates }, { title: 'three days', note: 'walk', color: '#e11d48' });
    expect(result.items).toEqual([
      track([[7, 46], [7.1, 46.1]]),
      track([[7.2, 46.2], [7.3, 46.3], [7.4, 46.4]]),
      track([[7.5, 46.5], [7.6, 46.6]]),
      drawing({ type: 'LineString', coordinates: [[1, 1], [2, 2]] }, { title: 'route' }),
      pin(47.3769, 8.5417, 'Zürich', '<script>alert(1)</script>'),
      pin(35.6762, 139.6503, '東京', 'capital'),
    ]);
    expect(result.skipped).toEqual([{ reason: SKIP_BAD_COORDINATES, count: 1 }]);
  });

  it('reads a file in the encoding its declaration names', () => {
    const text = '<?xml version="1.0" encoding="ISO-8859-1"?><gpx><wpt lat="1" lon="2"><name>Zürich</name></wpt></gpx>';
    const latin1 = Uint8Array.from(text, (c) => c.charCodeAt(0));
    expect(readMapFile(latin1).items).toEqual([pin(1, 2, 'Zürich')]);
  });
});

const KML = `<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2">
<Document>
  <Style id="red"><IconStyle><color>ff0000ff</color></IconStyle><LineStyle><color>ff0000ff</color></LineStyle></Style>
  <StyleMap id="redmap"><Pair><key>normal</key><styleUrl>#red</styleUrl></Pair></StyleMap>
  <Folder><name>Trip</name>
    <Placemark><name>Top</name><styleUrl>#redmap</styleUrl><Point><coordinates>8.5,47.3,0</coordinates></Point></Placemark>
    <Folder><name>Day 1</name>
      <Folder><name>Morning</name>
        <Placemark><description><![CDATA[<b>bold</b> <script>x()</script>]]></description><Point><coordinates> 9.1 , 45.4 </coordinates></Point></Placemark>
      </Folder>
      <Placemark><name>lake</name>
        <Style><PolyStyle><color>8000ff00</color></PolyStyle></Style>
        <Polygon>
          <outerBoundaryIs><LinearRing><coordinates>0,0 4,0 4,4 0,4 0,0</coordinates></LinearRing></outerBoundaryIs>
          <innerBoundaryIs><LinearRing><coordinates>1,1 2,1 2,2 1,1</coordinates></LinearRing></innerBoundaryIs>
        </Polygon>
      </Placemark>
    </Folder>
  </Folder>
  <Placemark><name>pair</name><styleUrl>#red</styleUrl><MultiGeometry><Point><coordinates>1,1</coordinates></Point><LineString><coordinates>1,1 2,2</coordinates></LineString></MultiGeometry></Placemark>
  <Placemark><name>no place</name></Placemark>
  <GroundOverlay><name>scan</name><LatLonBox><north>1</north><south>0</south><east>1</east><west>0</west></LatLonBox></GroundOverlay>
</Document>
</kml>`;

describe('KML', () => {
  it('reads placemarks of nested folders, with and without names, holes kept, colours from their styles', () => {
    const result = read(KML);
    expect(result.format).toBe('kml');
    expect(result.items).toEqual([
      pin(47.3, 8.5, 'Top', '', '#ff0000'),
      pin(45.4, 9.1, '', '<b>bold</b> <script>x()</script>'),
      drawing(
        { type: 'Polygon', coordinates: [[[0, 0], [4, 0], [4, 4], [0, 4], [0, 0]], [[1, 1], [2, 1], [2, 2], [1, 1]]] },
        { title: 'lake', color: '#00ff00' },
      ),
      pin(1, 1, 'pair', '', '#ff0000'),
      drawing({ type: 'LineString', coordinates: [[1, 1], [2, 2]] }, { title: 'pair', color: '#ff0000' }),
    ]);
    expect(result.skipped).toEqual([
      { reason: SKIP_NO_COORDINATES, count: 1 },
      { reason: SKIP_UNSUPPORTED, count: 1 },
    ]);
  });

  it.each([
    ['a tag left open', '<kml><Document><Placemark><name>a</name></kml>'],
    ['tags crossed', '<kml><Document><Placemark></Document></Placemark></kml>'],
    ['an entity it never declared', '<kml><Placemark><name>&lol;</name></Placemark></kml>'],
    ['entities expanding into each other', '<?xml version="1.0"?><!DOCTYPE kml [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;&a;">]><kml><name>&b;</name></kml>'],
    ['a file cut short', '<gpx><wpt lat="1" lon="2"><name>x</na'],
    ['an undeclared prefix', '<kml><gx:Track/></kml>'],
  ])('refuses broken XML: %s', (_name, text) => {
    expect(() => read(text)).toThrow(BROKEN_FILE);
  });
});

// The lengths a zip records of its entries, in the local header and the central directory, as a
// crafted archive would claim them.
function claimSize(zip: Uint8Array, size: number): Uint8Array {
  const copy = zip.slice();
  const view = new DataView(copy.buffer);
  for (let at = 0; at + 4 <= copy.length; at += 1) {
    const signature = view.getUint32(at, true);
    if (signature === 0x04034b50) view.setUint32(at + 22, size, true);
    if (signature === 0x02014b50) view.setUint32(at + 24, size, true);
  }
  return copy;
}

describe('KMZ', () => {
  const kml = strToU8('<kml><Placemark><name>inside</name><Point><coordinates>3,4</coordinates></Point></Placemark></kml>');
  const other = strToU8('<kml><Placemark><name>other</name><Point><coordinates>5,6</coordinates></Point></Placemark></kml>');

  it.each([
    ['doc.kml, wherever it stands', { 'a.kml': other, 'files/icon.png': new Uint8Array([1, 2]), 'doc.kml': kml }],
    ['the first KML when none is doc.kml, past macOS metadata', { '__MACOSX/._map.kml': other, 'map.kml': kml, 'later.kml': other }],
    ['a stored entry', { 'doc.kml': [kml, { level: 0 }] as [Uint8Array, { level: 0 }] }],
  ])('reads %s', (_name, files) => {
    const result = readMapFile(zipSync(files));
    expect(result).toEqual({ format: 'kmz', items: [pin(4, 3, 'inside')], skipped: [] });
  });

  it('refuses archives without a map, damaged ones and unzippable bytes', () => {
    expect(() => readMapFile(zipSync({ 'notes.txt': strToU8('hi') }))).toThrow(NOT_A_MAP_FILE);
    const zip = zipSync({ 'doc.kml': kml });
    expect(() => readMapFile(zip.subarray(0, zip.length - 30))).toThrow(BROKEN_FILE);
    const corrupt = zip.slice();
    corrupt.fill(0xff, 40, 60);
    expect(() => readMapFile(corrupt)).toThrow(BROKEN_FILE);
  });

  it('refuses a zip bomb, whether its entry owns up to its size or claims to be small', () => {
    // 80 MiB of zeros packs into some 80 KB.
    const bomb = zipSync({ 'doc.kml': new Uint8Array(80 * 1024 * 1024) }, { level: 9 });
    expect(bomb.length).toBeLessThan(200 * 1024);
    expect(() => readMapFile(bomb)).toThrow(UNPACKS_TOO_BIG);
    // Inflating stops as soon as the output passes what the archive claims.
    expect(() => readMapFile(claimSize(bomb, 1000))).toThrow(BROKEN_FILE);
  }, 30_000); // packing 80 MiB takes a few seconds on a busy machine
});

describe('summary', () => {
  it.each([
    [{ pins: 1204, drawings: 37, skipped: [{ reason: SKIP_NO_COORDINATES, count: 2 }, { reason: SKIP_TOO_FEW_POINTS, count: 1 }] },
      '1,204 pins and 37 drawings imported; 3 skipped: 2 without coordinates, 1 with too few points'],
    [{ pins: 1, drawings: 1, skipped: [] }, '1 pin and 1 drawing imported'],
    [{ pins: 0, drawings: 2, skipped: [{ reason: SKIP_UNSUPPORTED, count: 1 }] }, '0 pins and 2 drawings imported; 1 skipped: 1 of a kind Roamlet does not draw'],
  ])('%#', (counts, text) => {
    expect(summaryText(counts)).toBe(text);
  });
});
