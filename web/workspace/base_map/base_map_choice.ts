// Which base map a stored choice names: OpenStreetMap ("osm"), the world map alone ("world"), or a
// kept region pack ("pack:<id>"). Anything else (nothing stored, an old value, a pack since deleted)
// is OpenStreetMap.
export type BaseMapId = 'osm' | 'world' | `pack:${string}`;

export const packChoice = (packId: string): BaseMapId => `pack:${packId}`;

export function chooseBaseMap(stored: string | null, packIds: readonly string[]): BaseMapId {
  if (stored === 'osm' || stored === 'world') return stored;
  if (stored?.startsWith('pack:') && packIds.includes(stored.slice(5))) return stored as BaseMapId;
  return 'osm';
}
