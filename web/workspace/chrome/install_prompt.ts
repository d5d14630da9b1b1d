// The platform's offer to install the app: its own prompt is held back and shown from the top
// bar's Install button instead.
import { renderUI } from '../../shared/hooks';

// Not in the DOM typings: the event the platform fires when it could install the app.
interface BeforeInstallPromptEvent extends Event {
  prompt(): Promise<unknown>;
  readonly userChoice: Promise<{ outcome: 'accepted' | 'dismissed'; platform: string }>;
}

let deferredPrompt: BeforeInstallPromptEvent | undefined;

export const hasInstallPrompt = (): boolean => deferredPrompt !== undefined;

export function installInstallPromptListeners(): void {
  window.addEventListener('beforeinstallprompt', (event) => {
    event.preventDefault();
    deferredPrompt = event as BeforeInstallPromptEvent;
    renderUI();
  });
  window.addEventListener('appinstalled', () => {
    deferredPrompt = undefined;
    renderUI();
  });
}

// Shows the held prompt. Once the user has answered it is spent either way, so it is dropped.
export async function showInstallPrompt(): Promise<void> {
  const held = deferredPrompt;
  if (!held) return;
  try {
    await held.prompt();
    await held.userChoice;
  } catch (error) {
    console.warn('install prompt failed:', error);
  } finally {
    if (deferredPrompt === held) deferredPrompt = undefined;
    renderUI();
  }
}
