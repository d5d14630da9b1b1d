// The export and import password question as a promise.
import { showPasswordDialog, type PasswordAnswer } from '../../shared/password_prompts';

export const askPassword = (title: string): Promise<PasswordAnswer> =>
  new Promise((resolve) => showPasswordDialog(title, resolve));
