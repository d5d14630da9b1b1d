// The open set written as a map file other tools read (GeoJSON, GPX, KML): every pin and drawing
// opened with the set's key and written in the clear, after the user has agreed to that.
import { core } from '../../shared/core';
import { state } from '../../shared/state';
import { showToast, toastColors } from '../../shared/toast';
import { getSetDrawings, getSetPins } from '../../store/database';
import { whileBusy } from '../chrome/busy';
import { parseFeature } from '../drawings/feature';
import type { ExchangeItem } from '../interchange/exchange_items';
import { toGeoJson } from '../interchange/write_geojson';
import { toGpx } from '../interchange/write_gpx';
import { toKml } from '../interchange/write_kml';
import { saveBlob } from '../pins/attachments';
import { exportName } from './export_set';

export type MapFileKind = 'geojson' | 'gpx' | 'kml';

export const NOT_ENCRYPTED_WARNING =
  'This file is not encrypted: anyone who gets it can read every pin and drawing in it. Export anyway?';

const FORMATS: Record<MapFileKind, { extension: string; type: string; write: (name: string, items: ExchangeItem[]) => string }> = {
  geojson: { extension: 'geojson', type: 'application/geo+json', write: toGeoJson },
  gpx: { extension: 'gpx', type: 'application/gpx+xml', write: toGpx },
  kml: { extension: 'kml', type: 'application/vnd.google-earth.kml+xml', write: toKml },
};

const SLICE = 1000;
const yieldToPage = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

// The set's pins and drawings, opened; records that do not open under the key are counted.
async function openedItems(setId: string, dek: Uint8Array): Promise<{ items: ExchangeItem[]; unreadable: number }> {
  const c = core();
  const items: ExchangeItem[] = [];
  let unreadable = 0;
  const pins = await getSetPins(setId);
  for (let at = 0; at < pins.length; at += SLICE) {
    for (const pin of pins.slice(at, at + SLICE)) {
      try {
        const { title, note, lat, lng, color } = c.decrypt_pin_data(pin.ciphertext, pin.nonce, dek);
        items.push({ kind: 'pin', lat, lng, title, note, color });
      } catch {
        unreadable += 1;
      }
    }
    await yieldToPage();
  }
  const drawings = await getSetDrawings(setId);
  for (let at = 0; at < drawings.length; at += SLICE) {
    for (const drawing of drawings.slice(at, at + SLICE)) {
      try {
        items.push({ kind: 'drawing', feature: parseFeature(c.decrypt_geojson(drawing.encrypted_geojson, drawing.nonce, dek)) });
      } catch {
        unreadable += 1;
      }
    }
    await yieldToPage();
  }
  return { items, unreadable };
}

export async function exportMapFile(kind: MapFileKind): Promise<void> {
  const setId = state.currentSet;
  const dek = state.dek;
  if (setId === undefined || !dek) return;
  if (!confirm(NOT_ENCRYPTED_WARNING)) return;
  try {
    await whileBusy('Exporting…', async () => {
      const { items, unreadable } = await openedItems(setId, dek);
      const format = FORMATS[kind];
      const name = exportName(setId);
      saveBlob(new Blob([format.write(name, items)], { type: format.type }), `${name}.${format.extension}`);
      if (unreadable > 0) showToast(`${unreadable.toLocaleString('en-US')} items could not be opened and were left out`, toastColors.warning);
    });
  } catch (error) {
    console.error('export failed:', error);
    showToast('Export failed');
  }
}
