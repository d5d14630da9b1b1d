// The Export dialog: Roamlet's own file (sealed under a password or plain, for Roamlet to import
// again), or a map file other tools read, in the clear.
import { dialogButtonsHtml, openDialog } from '../../shared/dialog';
import { escapeHtml } from '../../shared/escape';

export type ExportFormat = 'roamlet' | 'geojson' | 'gpx' | 'kml';

const CHOICES: { id: string; format: ExportFormat; text: string; hint: string }[] = [
  { id: 'export-roamlet', format: 'roamlet', text: 'Roamlet file…', hint: 'Everything, keys included, for Roamlet to import again; sealed with a password if you give one' },
  { id: 'export-geojson', format: 'geojson', text: 'GeoJSON', hint: 'Pins and drawings for web maps and GIS tools, not encrypted' },
  { id: 'export-gpx', format: 'gpx', text: 'GPX', hint: 'Pins as waypoints and drawings as tracks for GPS units and outdoor apps, not encrypted' },
  { id: 'export-kml', format: 'kml', text: 'KML', hint: 'Pins and drawings for Google Earth and other globes, not encrypted' },
];

const DIALOG_HTML =
  `<h3>Export</h3>` +
  `<div style="display:flex;flex-direction:column;gap:8px">` +
  CHOICES.map(
    ({ id, text, hint }) =>
      `<button type="button" id="${escapeHtml(id)}" class="dialog-secondary export-choice" style="text-align:left">${escapeHtml(text)}` +
      `<span style="display:block;font-size:11px;color:#6b7280">${escapeHtml(hint)}</span></button>`,
  ).join('') +
  `</div>` +
  dialogButtonsHtml([{ id: 'export-cancel', text: 'Cancel' }]);

// The chosen format, or undefined for Cancel or a click beside the dialog.
export function chooseExportFormat(): Promise<ExportFormat | undefined> {
  return new Promise((resolve) => {
    const dialog = openDialog({ minWidth: 320, html: DIALOG_HTML, onCancel: () => resolve(undefined) });
    for (const { id, format } of CHOICES) {
      dialog.panel.querySelector(`#${id}`)?.addEventListener('click', () => {
        dialog.close();
        resolve(format);
      });
    }
    dialog.panel.querySelector('#export-cancel')?.addEventListener('click', () => {
      dialog.close();
      resolve(undefined);
    });
  });
}
