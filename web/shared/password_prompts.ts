// The two password prompts. promptPassword treats Cancel as an empty password; showPasswordDialog
// lets its caller tell Cancel apart from an empty password.
import { dialogButtonsHtml, openDialog, type Dialog } from './dialog';
import { escapeHtml } from './escape';

export const CANCELLED = Symbol('cancelled');
export type PasswordAnswer = string | typeof CANCELLED;

interface PasswordFormIds {
  input: string;
  cancel: string;
  ok: string;
}

interface PasswordForm {
  dialog: Dialog;
  input: HTMLInputElement;
  cancel: HTMLButtonElement;
  ok: HTMLButtonElement;
}

function openPasswordForm(title: string, ids: PasswordFormIds, onCancel: () => void): PasswordForm {
  const dialog = openDialog({
    minWidth: 300,
    html:
      `<h3>${escapeHtml(title)}</h3>` +
      `<input type="password" id="${escapeHtml(ids.input)}" placeholder="Password" autocomplete="off">` +
      dialogButtonsHtml([
        { id: ids.cancel, text: 'Cancel' },
        { id: ids.ok, text: 'OK', primary: true },
      ]),
    onCancel,
  });
  dialog.panel.classList.add('password-dialog');
  const input = dialog.panel.querySelector<HTMLInputElement>(`#${ids.input}`)!;
  const cancel = dialog.panel.querySelector<HTMLButtonElement>(`#${ids.cancel}`)!;
  const ok = dialog.panel.querySelector<HTMLButtonElement>(`#${ids.ok}`)!;
  input.focus();
  return { dialog, input, cancel, ok };
}

// Yields the entered text; Cancel and a click beside the panel yield "".
export function promptPassword(title: string): Promise<string> {
  return new Promise((resolve) => {
    // The overlay closes itself on a click beside the panel.
    const { dialog, input, cancel, ok } = openPasswordForm(
      title,
      { input: 'rm-pwd-input', cancel: 'rm-pwd-cancel', ok: 'rm-pwd-ok' },
      () => resolve(''),
    );
    const finish = (answer: string): void => {
      dialog.close();
      resolve(answer);
    };
    cancel.addEventListener('click', () => finish(''));
    ok.addEventListener('click', () => finish(input.value));
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') finish(input.value);
    });
  });
}

// Calls back once: with the entered text (possibly empty) after OK, with CANCELLED otherwise.
// Enter in the field does nothing, so a stray key press never seals or opens with a half password.
export function showPasswordDialog(title: string, callback: (answer: PasswordAnswer) => void): void {
  let answered = false;
  const answer = (value: PasswordAnswer): void => {
    if (answered) return;
    answered = true;
    callback(value);
  };
  const { dialog, input, cancel, ok } = openPasswordForm(
    title,
    { input: 'pwd-input', cancel: 'pwd-cancel', ok: 'pwd-go' },
    () => answer(CANCELLED),
  );
  cancel.addEventListener('click', () => {
    dialog.close();
    answer(CANCELLED);
  });
  ok.addEventListener('click', () => {
    const value = input.value;
    dialog.close();
    answer(value);
  });
}
