// "Offline maps": the region packs kept on this device, each with its name, area and size; import
// another (with a progress bar), or delete one.
import { dialogButtonsHtml, openDialog } from '../../../shared/dialog';
import { escapeHtml } from '../../../shared/escape';
import { showToast, toastColors } from '../../../shared/toast';
import { readMapSetting, writeMapSetting } from '../../../store/settings';
import { MAX_TILE_CACHE_MIB, serviceWorkerUrl, tileCacheBytes } from '../tile_settings';
import { packAreaKm2 } from './pack_archive';
import { deletePack, importPack, listPacks, type StoredPack } from './pack_store';

const MiB = 1024 * 1024;

export function packSizeText(bytes: number): string {
  return bytes >= MiB ? `${(bytes / MiB).toLocaleString('en-US', { maximumFractionDigits: 1 })} MiB` : `${Math.max(1, Math.round(bytes / 1024)).toLocaleString('en-US')} KiB`;
}

export function packAreaText(pack: StoredPack): string {
  const km2 = packAreaKm2(pack.info.bounds);
  return `${Math.round(km2).toLocaleString('en-US')} km²`;
}

const DIALOG_HTML =
  `<h3>Offline maps</h3>` +
  `<p style="margin:0 0 10px;font-size:12px;color:#6b7280">Map packs (PMTiles archives) kept on this device show the map without a network.</p>` +
  `<ul id="pack-list" style="list-style:none;margin:0 0 10px;padding:0;font-size:13px"></ul>` +
  `<input type="file" id="pack-file" accept=".pmtiles,application/octet-stream" hidden>` +
  `<button type="button" id="pack-import" class="dialog-secondary">Import a map pack…</button>` +
  `<progress id="pack-progress" max="1" value="0" hidden style="display:block;width:100%;margin-top:8px"></progress>` +
  `<p id="pack-message" style="margin:8px 0 0;font-size:12px;color:#dc2626" hidden></p>` +
  `<div style="margin:14px 0 4px;font-size:13px"><label for="tile-cache-input">Keep map tiles seen online, up to (MiB)</label></div>` +
  `<input type="number" id="tile-cache-input" min="1" max="${MAX_TILE_CACHE_MIB}" step="1">` +
  dialogButtonsHtml([{ id: 'pack-close', text: 'Close', primary: true }]);

function packRowHtml(pack: StoredPack): string {
  const id = escapeHtml(pack.id);
  return (
    `<li class="pack-row" data-id="${id}" style="display:flex;align-items:center;gap:8px;padding:3px 0">` +
    `<span class="pack-name" style="flex:1">${escapeHtml(pack.name)}</span>` +
    `<span class="pack-area" style="color:#6b7280">${escapeHtml(packAreaText(pack))}</span>` +
    `<span class="pack-size" style="color:#6b7280">${escapeHtml(packSizeText(pack.size))}</span>` +
    `<button type="button" class="pack-delete" data-id="${id}" style="color:#dc2626;background:#fff;border:1px solid #fca5a5;border-radius:4px;cursor:pointer">Delete</button>` +
    `</li>`
  );
}

// `changed` after an import or a deletion, so the chooser can follow.
export function showPacksDialog(changed: () => void): void {
  const dialog = openDialog({ minWidth: 380, html: DIALOG_HTML, panelStyle: { maxWidth: '90vw' } });
  const { panel } = dialog;
  const list = panel.querySelector<HTMLUListElement>('#pack-list')!;
  const fileInput = panel.querySelector<HTMLInputElement>('#pack-file')!;
  const importButton = panel.querySelector<HTMLButtonElement>('#pack-import')!;
  const progress = panel.querySelector<HTMLProgressElement>('#pack-progress')!;
  const message = panel.querySelector<HTMLParagraphElement>('#pack-message')!;

  const render = async (): Promise<void> => {
    const packs = await listPacks();
    list.innerHTML = packs.length > 0 ? packs.map(packRowHtml).join('') : `<li class="pack-none" style="color:#6b7280">No map packs yet.</li>`;
  };
  void render();

  list.addEventListener('click', (event) => {
    const button = (event.target as HTMLElement).closest<HTMLButtonElement>('.pack-delete');
    const id = button?.dataset.id;
    if (!id) return;
    button.disabled = true;
    deletePack(id)
      .then(() => {
        changed();
        return render();
      })
      .catch((error: unknown) => {
        button.disabled = false;
        showToast(`The map pack could not be deleted: ${error instanceof Error ? error.message : String(error)}`);
      });
  });

  importButton.addEventListener('click', () => fileInput.click());
  fileInput.addEventListener('change', () => {
    const file = fileInput.files?.[0];
    fileInput.value = '';
    if (!file) return;
    message.hidden = true;
    importButton.disabled = true;
    progress.hidden = false;
    progress.value = 0;
    importPack(file, (done, total) => {
      progress.value = total > 0 ? done / total : 1;
    })
      .then(async (pack) => {
        changed();
        await render();
        showToast(`Map pack "${pack.name}" imported`, toastColors.success);
      })
      .catch((error: unknown) => {
        message.textContent = error instanceof Error ? error.message : String(error);
        message.hidden = false;
      })
      .finally(() => {
        importButton.disabled = false;
        progress.hidden = true;
      });
  });

  // The tile cache's size: kept on this device and handed to a newly registered service worker.
  const cacheInput = panel.querySelector<HTMLInputElement>('#tile-cache-input')!;
  cacheInput.value = String(tileCacheBytes(readMapSetting('tileCacheMiB')) / MiB);
  cacheInput.addEventListener('change', () => {
    const mib = cacheInput.value.trim();
    if (tileCacheBytes(mib) !== Number(mib) * MiB) {
      showToast(`The tile cache takes a whole number of MiB from 1 to ${MAX_TILE_CACHE_MIB.toLocaleString('en-US')}`);
      cacheInput.value = String(tileCacheBytes(readMapSetting('tileCacheMiB')) / MiB);
      return;
    }
    writeMapSetting('tileCacheMiB', mib);
    if ('serviceWorker' in navigator) navigator.serviceWorker.register(serviceWorkerUrl(readMapSetting('tileUrl'), mib)).catch(() => {});
  });

  panel.querySelector('#pack-close')?.addEventListener('click', () => dialog.close());
}
