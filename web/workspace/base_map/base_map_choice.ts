// Which base map a stored choice names; anything unknown (nothing stored, an old or damaged value)
// is OpenStreetMap.
export type BaseMapId = 'osm' | 'world';

export const BASE_MAPS: readonly BaseMapId[] = ['osm', 'world'];

export const chooseBaseMap = (stored: string | null): BaseMapId => BASE_MAPS.find((id) => id === stored) ?? 'osm';
