// A change that the local database refused is said in a red toast, never passed over in silence.
import { showToast, toastColors } from '../../shared/toast';

const reasons: Record<string, string> = {
  QuotaExceededError: "this device's storage is full",
  InvalidStateError: 'the local database was closed',
};

export function storeFailureText(action: 'save' | 'delete' | 'undo', error: unknown): string {
  const lead = action === 'save' ? 'Not saved' : action === 'delete' ? 'Not deleted' : 'Not undone';
  const name = error instanceof Error || error instanceof DOMException ? error.name : '';
  return `${lead}: ${reasons[name] ?? 'the local database refused the change'}`;
}

export function reportStoreFailure(action: 'save' | 'delete' | 'undo', error: unknown): void {
  console.error(`${action} failed:`, error);
  showToast(storeFailureText(action, error), toastColors.error);
}
