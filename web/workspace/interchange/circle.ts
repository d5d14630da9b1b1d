// A circle as a polygon, for formats that have no circles (KML, GPX).
const EARTH_RADIUS_M = 6_371_008.8;
const RAD = Math.PI / 180;
// Corners of the polygon that stands in for a circle in the files written.
export const CIRCLE_CORNERS = 64;

// `n` corners at `radiusMetres` along the sphere from the centre, counter-clockwise from north as
// GeoJSON wants outer rings, closed: n + 1 [lng, lat] positions. Longitudes are kept within ±180.
export function circlePolygon(lat: number, lng: number, radiusMetres: number, n = 64): [number, number][] {
  const d = radiusMetres / EARTH_RADIUS_M;
  const φ1 = lat * RAD;
  const λ1 = lng * RAD;
  const ring: [number, number][] = [];
  for (let i = 0; i < n; i += 1) {
    const θ = (-2 * Math.PI * i) / n;
    const φ2 = Math.asin(Math.sin(φ1) * Math.cos(d) + Math.cos(φ1) * Math.sin(d) * Math.cos(θ));
    const λ2 = λ1 + Math.atan2(Math.sin(θ) * Math.sin(d) * Math.cos(φ1), Math.cos(d) - Math.sin(φ1) * Math.sin(φ2));
    ring.push([wrapLongitude(λ2 / RAD), φ2 / RAD]);
  }
  ring.push([ring[0]![0], ring[0]![1]]);
  return ring;
}

const wrapLongitude = (lng: number): number => (lng > 180 ? lng - 360 : lng < -180 ? lng + 360 : lng);
