// Map packs benchmark: importing a large region pack, and moving the map over a vector pack.
//   import 200 MiB — a raster pack of 200 MiB (incompressible tiles), written to a file here, is
//               imported through "Offline maps" (the dialog's file input given the file's path): from
//               the input's change until the pack is listed and the progress bar gone. Floor: the
//               same file copied in pieces by Node (a read stream into a write stream) in the same
//               run. Meanwhile the page's renderer process is sampled every 50 ms (resident memory,
//               and the kernel's own peak of it) with its JS heap: the rise over the settled value
//               before the import. Goal: the renderer's rise at most 64 MiB (the file is read in
//               pieces, never held whole).
//   pan and zoom — a vector pack (land, water, parks, roads, rail, buildings at its deepest zoom)
//               and a raster pack of the same region (PNG tiles drawn here from the same features),
//               each chosen as the base map in the layers control; the same script on each: 20
//               animated pans and 6 zooms, each step waiting for the map's moveend, and after the
//               last for the pack's tiles to be drawn. Every frame's interval (requestAnimationFrame)
//               meanwhile: median, 95th percentile and longest, the vector pack's against the raster
//               pack's. (Headless Chromium without a GPU paints in software: the raster pack's frames
//               are the floor for this machine, not 16.7 ms.)
// Each case reports on its own: one that fails is listed as FAIL and the others still run. The
// pan and zoom script runs BENCH_RUNS times on each pack (default 3, alternating), intervals pooled.
// Run from web/ after a build, loopback-only:
//   unshare -n sh -c 'ip link set lo up && exec node bench/map_packs.bench.mjs'
// BENCH_DIST_DIR serves another build.
import { randomFillSync } from 'node:crypto';
import { createReadStream, createWriteStream, readFileSync, writeFileSync } from 'node:fs';
import { mkdtemp, open, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pipeline } from 'node:stream/promises';
import { crc32, deflateSync } from 'node:zlib';
import { zxyToTileId } from 'pmtiles';
import { launchChromium, requireLoopbackOnly, serveDist, timed, waitStarted, failureLog, scaled, pageRendererOf } from './bench_support.mjs';

const SCRIPT = 'map_packs.bench.mjs';
const RUNS = Math.max(1, Number(process.env.BENCH_RUNS ?? 3));
const MiB = 1024 * 1024;
const BIG_PACK_BYTES = 200 * MiB;
const MEMORY_GOAL_MIB = 64;
const SAMPLE_MS = 50;
const STEP_TIMEOUT = scaled(120_000);
const IMPORT_TIMEOUT = scaled(300_000);
const RUN_LIMIT_MS = scaled(15 * 60_000);
const VIEWPORT = { width: 1024, height: 768 };
// The region of the small packs, around the app's first view; their zooms.
const CENTER = { lat: 51.505, lng: -0.09 };
const REGION = { west: CENTER.lng - 0.6, east: CENTER.lng + 0.6, south: CENTER.lat - 0.35, north: CENTER.lat + 0.35 };
const MIN_ZOOM = 8;
const MAX_ZOOM = 13;
const START_ZOOM = 12;
const PAN_PX = 200;

requireLoopbackOnly(SCRIPT);
const watchdog = setTimeout(() => {
  console.error(`FAILED: ${SCRIPT} did not finish within ${Math.round(RUN_LIMIT_MS / 60_000)} minutes`);
  process.exit(1);
}, RUN_LIMIT_MS);

// ---- PMTiles (version 3) archives: header, one root directory, '{}' metadata, tile data ----

function varint(value, out) {
  let v = value;
  while (v >= 0x80) {
    out.push((v % 0x80) | 0x80);
    v = Math.floor(v / 0x80);
  }
  out.push(v);
}

// `entries`: { id, length } sorted by tile id, their data laid out in that order without gaps.
function rootDirectory(entries) {
  const out = [];
  varint(entries.length, out);
  let last = 0;
  for (const e of entries) {
    varint(e.id - last, out);
    last = e.id;
  }
  for (let i = 0; i < entries.length; i += 1) varint(1, out);
  for (const e of entries) varint(e.length, out);
  entries.forEach((_, i) => varint(i === 0 ? 1 : 0, out)); // 0: right after the previous tile
  return Buffer.from(out);
}

// Everything before the tile data.
function archiveHead({ tileType, bounds, minZoom, maxZoom, center, entries }) {
  const root = rootDirectory(entries);
  if (127 + root.length > 16_384) throw new Error('root directory too long for one directory');
  const metadata = Buffer.from('{}');
  const tileBytes = entries.reduce((sum, e) => sum + e.length, 0);
  const header = Buffer.alloc(127);
  header.write('PMTiles', 0, 'ascii');
  header.writeUInt8(3, 7);
  const u64 = (at, v) => header.writeBigUInt64LE(BigInt(v), at);
  const metadataOffset = 127 + root.length;
  const tileOffset = metadataOffset + metadata.length;
  u64(8, 127);
  u64(16, root.length);
  u64(24, metadataOffset);
  u64(32, metadata.length);
  u64(40, tileOffset + tileBytes); // no leaf directories
  u64(48, 0);
  u64(56, tileOffset);
  u64(64, tileBytes);
  u64(72, entries.length);
  u64(80, entries.length);
  u64(88, entries.length);
  header.writeUInt8(1, 96); // clustered
  header.writeUInt8(1, 97); // internal compression: none
  header.writeUInt8(1, 98); // tile compression: none
  header.writeUInt8(tileType, 99);
  header.writeUInt8(minZoom, 100);
  header.writeUInt8(maxZoom, 101);
  const e7 = (v) => Math.round(v * 1e7);
  bounds.forEach((v, i) => header.writeInt32LE(e7(v), 102 + 4 * i));
  header.writeUInt8(center.zoom, 118);
  header.writeInt32LE(e7(center.lng), 119);
  header.writeInt32LE(e7(center.lat), 123);
  return Buffer.concat([header, root, metadata]);
}

// The 200 MiB pack: zooms 0 to 5 of the world (1,365 tiles, consecutive tile ids), each tile its own
// random bytes, written tile by tile: never more than one tile in memory.
async function writeBigPack(path) {
  const count = (4 ** 6 - 1) / 3;
  const length = Math.ceil(BIG_PACK_BYTES / count);
  const entries = Array.from({ length: count }, (_, id) => ({ id, length }));
  const file = await open(path, 'w');
  try {
    await file.write(archiveHead({ tileType: 2, bounds: [-180, -85, 180, 85], minZoom: 0, maxZoom: 5, center: { lng: 0, lat: 0, zoom: 0 }, entries }));
    const tile = Buffer.alloc(length);
    for (let i = 0; i < count; i += 1) {
      randomFillSync(tile);
      await file.write(tile);
    }
  } finally {
    await file.close();
  }
}

// A small pack, its tiles in memory: [{ z, x, y, data }].
function smallPack(tileType, tiles) {
  const sorted = tiles.map((t) => ({ id: zxyToTileId(t.z, t.x, t.y), data: t.data })).sort((a, b) => a.id - b.id);
  const head = archiveHead({
    tileType,
    bounds: [REGION.west, REGION.south, REGION.east, REGION.north],
    minZoom: MIN_ZOOM,
    maxZoom: MAX_ZOOM,
    center: { ...CENTER, zoom: START_ZOOM },
    entries: sorted.map((t) => ({ id: t.id, length: t.data.length })),
  });
  return Buffer.concat([head, ...sorted.map((t) => t.data)]);
}

// ---- the region's features, in Web Mercator units of [0, 1] ----

// Seeded: the same map on every run.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rand = random(20240611);
const mx = (lng) => (lng + 180) / 360;
const my = (lat) => {
  const s = Math.sin((lat * Math.PI) / 180);
  return 0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI);
};
const between = (a, b) => a + (b - a) * rand();

// A wavy line from one point to another (degrees), a vertex every ~0.004°.
function wavyLine([lng0, lat0], [lng1, lat1], wave) {
  const n = Math.max(2, Math.ceil(Math.hypot(lng1 - lng0, lat1 - lat0) / 0.004));
  const phase = rand() * 6.28;
  const [nx, ny] = [-(lat1 - lat0), lng1 - lng0].map((v) => v / Math.hypot(lng1 - lng0, lat1 - lat0));
  const points = [];
  for (let i = 0; i <= n; i += 1) {
    const t = i / n;
    const off = Math.sin(t * 9 + phase) * wave;
    points.push([mx(lng0 + (lng1 - lng0) * t + nx * off), my(lat0 + (lat1 - lat0) * t + ny * off)]);
  }
  return points;
}

// An irregular closed shape of `n` corners around a point (degrees), clockwise on screen.
function blob(lng, lat, radius, n) {
  const ring = [];
  for (let i = 0; i < n; i += 1) {
    const a = (i / n) * 2 * Math.PI;
    const r = radius * (0.7 + 0.3 * rand());
    ring.push([mx(lng + r * Math.cos(a) * 1.6), my(lat - r * Math.sin(a))]);
  }
  ring.push(ring[0]);
  return ring;
}

const { west, east, south, north } = REGION;
const across = (lat) => [[west - 0.05, lat], [east + 0.05, lat]];
const down = (lng) => [[lng, north + 0.05], [lng, south - 0.05]];
const features = []; // { layer, kind, type: 2 line | 3 polygon, points, minZoom }
const addLine = (layer, kind, points, minZoom = MIN_ZOOM) => features.push({ layer, kind, type: 2, points, minZoom });
const addArea = (layer, kind, points, minZoom = MIN_ZOOM) => features.push({ layer, kind, type: 3, points, minZoom });

// A river: a band of small quads along a wavy line.
{
  const centre = wavyLine([west - 0.05, CENTER.lat - 0.02], [east + 0.05, CENTER.lat + 0.03], 0.03);
  const half = my(CENTER.lat) - my(CENTER.lat + 0.004);
  for (let i = 0; i + 1 < centre.length; i += 1) {
    const [[x0, y0], [x1, y1]] = [centre[i], centre[i + 1]];
    addArea('water', 'river', [[x0, y0 - half], [x1, y1 - half], [x1, y1 + half], [x0, y0 + half], [x0, y0 - half]]);
  }
}
for (let i = 0; i < 15; i += 1) addArea('water', 'lake', blob(between(west, east), between(south, north), between(0.003, 0.01), 20));
const PARKS = ['park', 'forest', 'cemetery', 'golf_course', 'nature_reserve'];
for (let i = 0; i < 80; i += 1) addArea('landuse', PARKS[i % PARKS.length], blob(between(west, east), between(south, north), between(0.002, 0.012), 12));
for (let i = 0; i < 3; i += 1) addLine('roads', 'highway', wavyLine([west - 0.05, between(south, north)], [east + 0.05, between(south, north)], 0.02));
for (let i = 0; i < 2; i += 1) addLine('roads', 'rail', wavyLine([between(west, east), north + 0.05], [between(west, east), south - 0.05], 0.015));
for (let i = 0; i < 14; i += 1) addLine('roads', 'major_road', wavyLine(...down(west + ((i + 0.5) * (east - west)) / 14), 0.006));
for (let i = 0; i < 10; i += 1) addLine('roads', 'major_road', wavyLine(...across(south + ((i + 0.5) * (north - south)) / 10), 0.006));
for (let i = 0; i < 60; i += 1) addLine('roads', 'minor_road', wavyLine(...down(between(west, east)), 0.002), 12);
for (let i = 0; i < 40; i += 1) addLine('roads', 'minor_road', wavyLine(...across(between(south, north)), 0.002), 12);
for (const f of features) {
  const xs = f.points.map((p) => p[0]);
  const ys = f.points.map((p) => p[1]);
  f.box = [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)];
}

// The region's tiles at every zoom of the small packs.
function regionTiles() {
  const tiles = [];
  for (let z = MIN_ZOOM; z <= MAX_ZOOM; z += 1) {
    const n = 2 ** z;
    for (let x = Math.floor(mx(west) * n); x <= Math.floor(mx(east) * n); x += 1) {
      for (let y = Math.floor(my(north) * n); y <= Math.floor(my(south) * n); y += 1) tiles.push({ z, x, y });
    }
  }
  return tiles;
}

// One tile's share of the features, in its own units (0 to `extent` across the tile, a margin
// beyond): lines cut to the runs of vertices near the tile, areas whole when they touch it.
// Buildings: small blocks of the tile's own at the deepest zoom.
function tileShapes({ z, x, y }, extent) {
  const n = 2 ** z;
  const margin = 0.06;
  const [x0, y0, x1, y1] = [(x - margin) / n, (y - margin) / n, (x + 1 + margin) / n, (y + 1 + margin) / n];
  // Vector tiles hold whole units; the raster drawing keeps fractions.
  const unit = extent === 4096 ? Math.round : (v) => v;
  const local = ([px, py]) => [unit((px * n - x) * extent), unit((py * n - y) * extent)];
  const inside = ([px, py]) => px >= x0 && px <= x1 && py >= y0 && py <= y1;
  const shapes = [];
  for (const f of features) {
    if (z < f.minZoom || f.box[2] < x0 || f.box[0] > x1 || f.box[3] < y0 || f.box[1] > y1) continue;
    if (f.type === 3) {
      shapes.push({ layer: f.layer, kind: f.kind, type: 3, parts: [f.points.map(local)] });
      continue;
    }
    const parts = [];
    let run = [];
    f.points.forEach((p, i) => {
      const near = inside(p) || (i > 0 && inside(f.points[i - 1])) || (i + 1 < f.points.length && inside(f.points[i + 1]));
      if (near) run.push(local(p));
      else if (run.length > 0) {
        if (run.length > 1) parts.push(run);
        run = [];
      }
    });
    if (run.length > 1) parts.push(run);
    if (parts.length > 0) shapes.push({ layer: f.layer, kind: f.kind, type: 2, parts });
  }
  if (z === MAX_ZOOM) {
    const own = random(z * 1e9 + x * 1e5 + y);
    for (let i = 0; i < 150; i += 1) {
      const bx = 0.05 + own() * 0.88;
      const by = 0.05 + own() * 0.88;
      const [w, h] = [0.01 + own() * 0.02, 0.01 + own() * 0.02];
      const ring = [[bx, by], [bx + w, by], [bx + w, by + h], [bx, by + h], [bx, by]].map(([u, v]) => [unit(u * extent), unit(v * extent)]);
      shapes.push({ layer: 'buildings', kind: 'building', type: 3, parts: [ring] });
    }
  }
  return shapes;
}

// ---- vector tiles (Mapbox Vector Tile 2.1), protobuf written by hand ----

const key = (field, wire, out) => varint(field * 8 + wire, out);
function bytesField(field, bytes, out) {
  key(field, 2, out);
  varint(bytes.length, out);
  for (const b of bytes) out.push(b);
}
const zigzag = (v) => (v << 1) ^ (v >> 31);

function geometry(shape) {
  const out = [];
  let [cx, cy] = [0, 0];
  for (const part of shape.parts) {
    // A polygon's ring is closed by its command, without its last point.
    const points = shape.type === 3 ? part.slice(0, -1) : part;
    points.forEach(([px, py], i) => {
      if (i === 0) varint(1 | (1 << 3), out);
      else if (i === 1) varint(2 | ((points.length - 1) << 3), out);
      varint(zigzag(px - cx), out);
      varint(zigzag(py - cy), out);
      [cx, cy] = [px, py];
    });
    if (shape.type === 3) varint(7 | (1 << 3), out);
  }
  return out;
}

// Each shape one feature with one property, kind.
function vectorTile(shapes) {
  const layers = new Map();
  for (const s of shapes) {
    if (!layers.has(s.layer)) layers.set(s.layer, []);
    layers.get(s.layer).push(s);
  }
  // Earth under everything.
  layers.set('earth', [{ kind: 'earth', type: 3, parts: [[[-256, -256], [4352, -256], [4352, 4352], [-256, 4352], [-256, -256]]] }]);
  const out = [];
  for (const [name, list] of layers) {
    const body = [];
    key(15, 0, body);
    varint(2, body);
    bytesField(1, Buffer.from(name), body);
    const kinds = [...new Set(list.map((s) => s.kind))];
    for (const s of list) {
      const feature = [];
      bytesField(2, (() => {
        const tags = [];
        varint(0, tags);
        varint(kinds.indexOf(s.kind), tags);
        return tags;
      })(), feature);
      key(3, 0, feature);
      varint(s.type, feature);
      bytesField(4, geometry(s), feature);
      bytesField(2, feature, body);
    }
    bytesField(3, Buffer.from('kind'), body);
    for (const kind of kinds) {
      const value = [];
      bytesField(1, Buffer.from(kind), value);
      bytesField(4, value, body);
    }
    key(5, 0, body);
    varint(4096, body);
    bytesField(3, body, out);
  }
  return Buffer.from(out);
}

// ---- raster tiles: the same shapes drawn into 256 × 256 PNGs ----

const COLOURS = {
  earth: [226, 223, 218], water: [128, 178, 220], park: [160, 205, 150], forest: [120, 175, 115], cemetery: [180, 200, 175],
  golf_course: [170, 215, 160], nature_reserve: [150, 195, 140], building: [200, 190, 185], highway: [240, 160, 90],
  major_road: [255, 255, 255], minor_road: [250, 250, 250], rail: [150, 150, 150],
};
const WIDTHS = { highway: 4, major_road: 3, minor_road: 1.5, rail: 1.5 };

function fillPolygon(pixels, ring, colour) {
  const ys = ring.map((p) => p[1]);
  for (let py = Math.max(0, Math.floor(Math.min(...ys))); py < Math.min(256, Math.ceil(Math.max(...ys))); py += 1) {
    const yc = py + 0.5;
    const xs = [];
    for (let i = 0; i + 1 < ring.length; i += 1) {
      const [[ax, ay], [bx, by]] = [ring[i], ring[i + 1]];
      if (ay > yc !== by > yc) xs.push(ax + ((yc - ay) * (bx - ax)) / (by - ay));
    }
    xs.sort((a, b) => a - b);
    for (let k = 0; k + 1 < xs.length; k += 2) {
      for (let px = Math.max(0, Math.round(xs[k])); px < Math.min(256, Math.round(xs[k + 1])); px += 1) pixels.set(colour, (py * 256 + px) * 3);
    }
  }
}

function strokeLine(pixels, line, colour, width) {
  const r = width / 2;
  for (let i = 0; i + 1 < line.length; i += 1) {
    const [[ax, ay], [bx, by]] = [line[i], line[i + 1]];
    const steps = Math.ceil(Math.hypot(bx - ax, by - ay) * 2) + 1;
    for (let s = 0; s <= steps; s += 1) {
      const [cx, cy] = [ax + ((bx - ax) * s) / steps, ay + ((by - ay) * s) / steps];
      for (let py = Math.max(0, Math.floor(cy - r)); py < Math.min(256, Math.ceil(cy + r)); py += 1) {
        for (let px = Math.max(0, Math.floor(cx - r)); px < Math.min(256, Math.ceil(cx + r)); px += 1) pixels.set(colour, (py * 256 + px) * 3);
      }
    }
  }
}

function png(pixels) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc32(body));
    return Buffer.concat([head, body, tail]);
  };
  const raw = Buffer.alloc(256 * (1 + 256 * 3));
  for (let y = 0; y < 256; y += 1) raw.set(pixels.subarray(y * 768, (y + 1) * 768), y * 769 + 1);
  const ihdr = Buffer.from([0, 0, 1, 0, 0, 0, 1, 0, 8, 2, 0, 0, 0]);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

function rasterTile(shapes) {
  const pixels = new Uint8Array(256 * 256 * 3);
  for (let i = 0; i < pixels.length; i += 3) pixels.set(COLOURS.earth, i);
  const order = ['landuse', 'water', 'buildings', 'roads'];
  for (const layer of order) {
    for (const s of shapes) {
      if (s.layer !== layer) continue;
      const colour = layer === 'water' ? COLOURS.water : COLOURS[s.kind];
      for (const part of s.parts) {
        if (s.type === 3) fillPolygon(pixels, part, colour);
        else strokeLine(pixels, part, colour, WIDTHS[s.kind]);
      }
    }
  }
  return png(pixels);
}

// ---- in the page ----

// As an init script: the app's Leaflet map, caught as it is made (Leaflet puts itself on window).
function catchMap() {
  let leaflet;
  Object.defineProperty(window, 'L', {
    configurable: true,
    get: () => leaflet,
    set(value) {
      leaflet = value;
      if (value?.Map && !value.Map.__benchHooked) {
        value.Map.__benchHooked = true;
        value.Map.addInitHook(function keep() {
          window.__benchMap = this;
        });
      }
    },
  });
}

// Armed before a file is given to the dialog: resolves when the pack `name` is listed and the
// progress bar gone, with the time since the input's change; rejects on the dialog's message.
function armImportTimer(name) {
  const panel = document.getElementById('pack-list').closest('.dialog-panel');
  const progress = panel.querySelector('#pack-progress');
  const message = panel.querySelector('#pack-message');
  let start;
  addEventListener('change', () => (start = performance.now()), { capture: true, once: true });
  window.__imported = new Promise((done, fail) => {
    const observer = new MutationObserver(() => {
      if (!message.hidden && message.textContent) {
        observer.disconnect();
        fail(new Error(`the dialog says: ${message.textContent}`));
        return;
      }
      const listed = [...panel.querySelectorAll('#pack-list .pack-name')].some((el) => el.textContent === name);
      if (start === undefined || !listed || !progress.hidden) return;
      observer.disconnect();
      done(performance.now() - start);
    });
    observer.observe(panel, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

// As an init script: window.__tilesDone(layer) resolves once no tile of the layer's current zoom
// is still to be drawn. Not the layer's 'load' event: a vector tile whose drawing is dropped by a
// zoom away never reports, so after quick zooms that event may not come at all.
function defineTilesDone(timeout) {
  window.__tilesDone = (layer) =>
    new Promise((done, fail) => {
      const started = performance.now();
      const look = () => {
        const open = Object.values(layer._tiles).filter((t) => t.current && !t.loaded).length;
        if (open === 0) return done();
        if (performance.now() - started > timeout) return fail(new Error(`${open} tiles still not drawn after ${timeout / 1000} s`));
        requestAnimationFrame(look);
      };
      look();
    });
}

// The pack layer on the map (its attribution names it); moved to `view` and waited for.
function showView({ name, center, zoom }) {
  const map = window.__benchMap;
  let layer;
  map.eachLayer((l) => {
    if (l.getAttribution?.() === `Map pack: ${name}`) layer = l;
  });
  if (!layer) return Promise.reject(new Error(`the pack ${name} is not on the map`));
  window.__benchLayer = layer;
  map.setView(center, zoom, { animate: false });
  return window.__tilesDone(layer).then(() => new Promise((settled) => setTimeout(settled, 500)));
}

// The script, each step awaiting moveend, then the layer's last tiles; every frame's interval
// from the first step until then.
function panAndZoom(steps) {
  const map = window.__benchMap;
  const layer = window.__benchLayer;
  const intervals = [];
  let last;
  let running = true;
  const frame = (now) => {
    if (last !== undefined) intervals.push(now - last);
    last = now;
    if (running) requestAnimationFrame(frame);
  };
  const moved = () => new Promise((done) => map.once('moveend', done));
  return new Promise((done, fail) => {
    requestAnimationFrame(async (now) => {
      last = now;
      requestAnimationFrame(frame);
      try {
        for (const [i, step] of steps.entries()) {
          window.__benchStep = i;
          const end = moved();
          if (step.pan) map.panBy(step.pan);
          else if (step.zoom > 0) map.zoomIn(1);
          else map.zoomOut(1);
          await end;
        }
        window.__benchStep = 'tiles';
        await window.__tilesDone(layer);
        // The frame that shows the last tiles.
        await new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(painted)));
        running = false;
        done({ intervals, ms: performance.now() - now });
      } catch (error) {
        running = false;
        fail(error);
      }
    });
  });
}

const SCRIPT_STEPS = (() => {
  const steps = [];
  const pans = (dx, dy) => {
    for (let i = 0; i < 5; i += 1) steps.push({ pan: [dx, dy] });
  };
  pans(PAN_PX, 0);
  steps.push({ zoom: 1 });
  pans(0, PAN_PX);
  steps.push({ zoom: -1 });
  pans(-PAN_PX, 0);
  steps.push({ zoom: 1 });
  pans(0, -PAN_PX);
  steps.push({ zoom: -1 }, { zoom: -1 }, { zoom: 1 });
  return steps;
})();

// ---- driving ----

const openOfflineMaps = async (page) => {
  await page.hover('.leaflet-control-layers');
  await page.click('#offline-maps-btn');
  await page.locator('#pack-list').waitFor();
  await page.locator('#pack-list .pack-none, #pack-list .pack-row').first().waitFor();
};

async function importThroughDialog(page, name, files) {
  await openOfflineMaps(page);
  await page.evaluate(armImportTimer, name);
  await page.setInputFiles('#pack-file', files);
  const ms = await timed(page.evaluate(() => window.__imported), IMPORT_TIMEOUT, `import of ${name}`);
  await page.click('#pack-close');
  return ms;
}

async function chooseBaseMap(page, name) {
  await page.hover('.leaflet-control-layers');
  await page.locator('.leaflet-control-layers-base label', { hasText: name }).click();
  await page.mouse.move(VIEWPORT.width - 40, VIEWPORT.height - 40);
}

// A process's resident memory in MiB: all of it, and its anonymous, file-backed and shared parts.
function residentOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => {
    const m = status.match(new RegExp(`${name}:\\s+(\\d+) kB`));
    if (!m) throw new Error(`no ${name} for process ${pid}`);
    return Number(m[1]) / 1024;
  };
  return { rss: field('VmRSS'), anon: field('RssAnon'), file: field('RssFile'), shmem: field('RssShmem'), hwm: field('VmHWM') };
}
const split = (at, base) => ['anon', 'shmem', 'file'].map((k) => `${k} ${at[k] - base[k] >= 0 ? '+' : ''}${(at[k] - base[k]).toFixed(0)}`).join(', ');

// Samples every SAMPLE_MS until stopped: the renderer's resident memory, the JS heap, and each
// other browser process's; for each process the sample where it peaked, the JS heap's peak in MiB.
function sampleMemory(cdp, pids) {
  const peaks = new Map();
  const sampled = { heap: 0, count: 0 };
  let asking = false;
  const take = () => {
    for (const pid of pids) {
      try {
        const now = residentOf(pid);
        if (now.rss > (peaks.get(pid)?.rss ?? 0)) peaks.set(pid, now);
      } catch {
        // gone: a renderer that went fails the import on its own
      }
    }
    sampled.count += 1;
    if (asking) return;
    asking = true;
    cdp.send('Performance.getMetrics').then(({ metrics }) => {
      const heap = metrics.find((m) => m.name === 'JSHeapUsedSize');
      if (heap) sampled.heap = Math.max(sampled.heap, heap.value / MiB);
    }, () => undefined).finally(() => (asking = false));
  };
  take();
  const timer = setInterval(take, SAMPLE_MS);
  return { peaks, sampled, stop: () => clearInterval(timer) };
}

const { failures, attempt } = failureLog();

const results = {};
const work = await mkdtemp(join(tmpdir(), 'map-packs-bench-'));
const { origin, server } = await serveDist(SCRIPT);
const browser = await launchChromium();
try {
  const bigPath = join(work, 'Bench 200 MiB.pmtiles');
  const packsReady = attempt('make the packs', async () => {
    await writeBigPack(bigPath);
    const tiles = regionTiles().map((t) => ({ ...t, shapes: tileShapes(t, 4096) }));
    const vector = smallPack(1, tiles.map((t) => ({ ...t, data: vectorTile(t.shapes) })));
    const raster = smallPack(2, tiles.map((t) => ({ ...t, data: rasterTile(tileShapes(t, 256)) })));
    console.error(`packs: 200 MiB raster ${(await stat(bigPath)).size} B; ${tiles.length} tiles each in the vector pack (${(vector.length / 1024).toFixed(0)} KiB) and the raster pack (${(raster.length / 1024).toFixed(0)} KiB)`);
    writeFileSync(join(work, 'Bench vector.pmtiles'), vector);
    writeFileSync(join(work, 'Bench raster.pmtiles'), raster);
    return true;
  });

  const context = await browser.newContext({ viewport: VIEWPORT });
  context.setDefaultTimeout(STEP_TIMEOUT);  // Playwright's own 30 s is short on a loaded machine
  const page = await context.newPage();
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await page.addInitScript(catchMap);
  await page.addInitScript(defineTilesDone, scaled(60_000));
  await page.goto(`${origin}/`);
  await waitStarted(page, STEP_TIMEOUT);
  if (!(await page.evaluate(() => window.__benchMap !== undefined))) throw new Error('the map was not caught as it was made');
  const ready = await packsReady;

  // ---- import 200 MiB ----
  if (ready) {
    await attempt('copy floor', async () => {
      const copy = join(work, 'copy.pmtiles');
      const start = performance.now();
      await pipeline(createReadStream(bigPath), createWriteStream(copy));
      results.copyMs = performance.now() - start;
      await rm(copy);
    });
    await attempt('import 200 MiB', async () => {
      const renderer = await pageRendererOf(browser, page);
      const cdp = await context.newCDPSession(page);
      await cdp.send('Performance.enable');
      await openOfflineMaps(page);
      // The settled value before: after a collection, the median of a second's samples.
      await cdp.send('HeapProfiler.collectGarbage');
      await page.waitForTimeout(500);
      const rss = [];
      const heaps = [];
      for (let i = 0; i < 10; i += 1) {
        rss.push(residentOf(renderer.pid).rss);
        heaps.push((await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'JSHeapUsedSize').value / MiB);
        await page.waitForTimeout(100);
      }
      const base = { rss: median(rss), heap: median(heaps) };
      const pids = [renderer.pid, ...renderer.others.map((p) => p.pid)];
      const before = new Map(pids.flatMap((pid) => {
        try {
          return [[pid, residentOf(pid)]];
        } catch {
          return [];
        }
      }));
      // The kernel's peak from here on too, between samples.
      let hwm = false;
      try {
        writeFileSync(`/proc/${renderer.pid}/clear_refs`, '5');
        hwm = true;
      } catch {
        // not ours to reset: the samples alone
      }
      const sampler = sampleMemory(cdp, pids);
      await page.evaluate(armImportTimer, 'Bench 200 MiB');
      try {
        await page.setInputFiles('#pack-file', bigPath);
        results.importMs = await timed(page.evaluate(() => window.__imported), IMPORT_TIMEOUT, 'import of 200 MiB');
      } finally {
        sampler.stop();
      }
      const top = sampler.peaks.get(renderer.pid);
      const peakRss = Math.max(top?.rss ?? 0, hwm ? residentOf(renderer.pid).hwm : 0);
      results.rssRise = peakRss - base.rss;
      results.heapRise = sampler.sampled.heap - base.heap;
      // Where the file goes on its way: the renderer's peak by kind, and the other processes that
      // rose by more than 4 MiB.
      const others = renderer.others
        .filter((p) => sampler.peaks.has(p.pid) && before.has(p.pid) && sampler.peaks.get(p.pid).rss - before.get(p.pid).rss > 4)
        .map((p) => {
          const [at, was] = [sampler.peaks.get(p.pid), before.get(p.pid)];
          return `${p.type.replace(/^.*\.mojom\./, '')} +${(at.rss - was.rss).toFixed(0)} MiB (${split(at, was)})`;
        });
      results.memoryNote =
        `renderer ${base.rss.toFixed(0)} MiB before, peak ${peakRss.toFixed(0)} MiB (${sampler.sampled.count} samples${hwm ? ' and the kernel peak' : ''}` +
        `${top && before.has(renderer.pid) ? `; at the sampled peak ${split(top, before.get(renderer.pid))}` : ''}); JS heap ${base.heap.toFixed(1)} MiB before, peak ${sampler.sampled.heap.toFixed(1)} MiB; ` +
        `other processes' peaks: ${others.join(', ') || 'none rose by more than 4 MiB'}`;
      // What stays: after a collection in the page, a second on.
      await cdp.send('HeapProfiler.collectGarbage');
      await page.waitForTimeout(1000);
      const browserProcess = renderer.others.find((p) => p.type === 'browser');
      results.afterNote =
        `after the import and a collection in the page: renderer ${(residentOf(renderer.pid).rss - base.rss).toFixed(0)} MiB above its value before` +
        (browserProcess && before.has(browserProcess.pid) ? `, browser process ${(residentOf(browserProcess.pid).rss - before.get(browserProcess.pid).rss).toFixed(0)} MiB above` : '');
      // The pack is deleted again: its 200 MiB off the disk, its layer out of the chooser.
      await page.click('#pack-list .pack-delete');
      await page.locator('#pack-list .pack-row').waitFor({ state: 'detached', timeout: STEP_TIMEOUT });
      await page.click('#pack-close');
      await cdp.detach();
    });
  }
  await rm(bigPath, { force: true });

  // ---- pan and zoom ----
  const frames = { raster: [], vector: [] };
  const sequenceMs = { raster: [], vector: [] };
  if (ready) {
    const imported = await attempt('import the small packs', async () => {
      await importThroughDialog(page, 'Bench vector', join(work, 'Bench vector.pmtiles'));
      await importThroughDialog(page, 'Bench raster', join(work, 'Bench raster.pmtiles'));
      return true;
    });
    for (let run = 1; imported && run <= RUNS; run += 1) {
      for (const kind of ['raster', 'vector']) {
        await attempt(`run ${run} pan and zoom, ${kind} pack`, async () => {
          const name = kind === 'raster' ? 'Bench raster' : 'Bench vector';
          await chooseBaseMap(page, name);
          await timed(page.evaluate(showView, { name, center: [CENTER.lat, CENTER.lng], zoom: START_ZOOM }), STEP_TIMEOUT, `${kind} pack's first view`);
          const r = await timed(page.evaluate(panAndZoom, SCRIPT_STEPS), STEP_TIMEOUT, `${kind} pan and zoom`).catch(async (error) => {
            const where = await page.evaluate(() => {
              const tiles = Object.values(window.__benchLayer._tiles);
              return `step ${window.__benchStep}, zoom ${window.__benchMap.getZoom()}, ${tiles.filter((t) => t.current && !t.loaded).length} of ${tiles.length} tiles unfinished`;
            });
            throw new Error(`${error.message} (at ${where})`);
          });
          frames[kind].push(...r.intervals);
          sequenceMs[kind].push(r.ms);
        });
      }
    }
  }
  results.frames = frames;
  results.sequenceMs = sequenceMs;
} catch (error) {
  failures.push(`setup: ${error.message.split('\n')[0]}`);
} finally {
  await browser.close();
  server.close();
  await rm(work, { recursive: true, force: true });
  clearTimeout(watchdog);
}

// ---- report ----

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}
const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length === 0 ? NaN : sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
};
const fmt = (v, digits = 0) => (Number.isFinite(v) ? v.toFixed(digits) : 'FAIL');
const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? (a / b).toFixed(2) : '-');
const row = (cells) => console.log(cells.map((c, i) => (i === 0 ? String(c).padEnd(40) : String(c).padStart(i === 4 ? 16 : 10))).join(''));

const { raster = [], vector = [] } = results.frames ?? {};
const stats = (list) => (list.length === 0 ? { median: NaN, p95: NaN, max: NaN } : { median: median(list), p95: quantile(list, 0.95), max: Math.max(...list) });
const r = stats(raster);
const v = stats(vector);
console.log('Map packs (floor for the import: the same file copied by Node in the same run; for frames: the same script over a raster pack)');
row(['case', 'ms | MiB', 'floor', 'ratio', 'goal', 'result']);
row(['import a 200 MiB pack (ms)', fmt(results.importMs), fmt(results.copyMs), ratio(results.importMs, results.copyMs), '', Number.isFinite(results.importMs) ? '' : 'FAIL']);
row(['renderer memory rise, importing (MiB)', fmt(results.rssRise, 1), '', '', `<= ${MEMORY_GOAL_MIB} MiB`, Number.isFinite(results.rssRise) ? (results.rssRise <= MEMORY_GOAL_MIB ? 'met' : 'missed') : 'FAIL']);
row(['JS heap rise, importing (MiB)', fmt(results.heapRise, 1), '', '', '', Number.isFinite(results.heapRise) ? '' : 'FAIL']);
row(['frame time median, vector pack (ms)', fmt(v.median, 1), fmt(r.median, 1), ratio(v.median, r.median), '', vector.length && raster.length ? '' : 'FAIL']);
row(['frame time p95, vector pack (ms)', fmt(v.p95, 1), fmt(r.p95, 1), ratio(v.p95, r.p95), '', vector.length && raster.length ? '' : 'FAIL']);
row(['longest frame, vector pack (ms)', fmt(v.max, 1), fmt(r.max, 1), ratio(v.max, r.max), '', vector.length && raster.length ? '' : 'FAIL']);
if (results.memoryNote) console.log(`(${results.memoryNote})`);
if (results.afterNote) console.log(`(${results.afterNote})`);
if (vector.length && raster.length) {
  const seq = results.sequenceMs;
  console.log(`(${SCRIPT_STEPS.length} steps, ${RUNS} run${RUNS > 1 ? 's' : ''} each: ${vector.length} frames over the vector pack, ${raster.length} over the raster pack; a script took ${fmt(median(seq.vector))} ms over the vector pack, ${fmt(median(seq.raster))} ms over the raster pack, medians)`);
}
if (failures.length > 0) {
  for (const failure of failures) console.error(`FAILED ${failure}`);
  process.exit(1);
}
