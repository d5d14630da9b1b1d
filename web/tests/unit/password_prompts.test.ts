import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CANCELLED, promptPassword, showPasswordDialog } from '../../shared/password_prompts';

const byId = <T extends HTMLElement>(id: string): T => document.getElementById(id) as T;
const overlay = (): HTMLElement | null => document.querySelector('.dialog-overlay');
const pressEnter = (input: HTMLElement): boolean =>
  input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));

beforeEach(() => {
  document.body.innerHTML = '';
});

describe('promptPassword', () => {
  it.each([
    ['OK', (): void => byId('rm-pwd-ok').click(), 's3cret'],
    ['Enter', (): void => void pressEnter(byId('rm-pwd-input')), 's3cret'],
    ['Cancel', (): void => byId('rm-pwd-cancel').click(), ''],
    ['overlay click', (): void => overlay()!.click(), ''],
  ])('%s', async (_how, act, expected) => {
    const answer = promptPassword('Room password (optional)');
    expect(document.activeElement?.id).toBe('rm-pwd-input');
    byId<HTMLInputElement>('rm-pwd-input').value = 's3cret';
    act();
    await expect(answer).resolves.toBe(expected);
    expect(overlay()).toBeNull();
  });
});

describe('showPasswordDialog', () => {
  it.each([
    ['OK with an empty field', (): void => byId('pwd-go').click(), ''],
    ['Cancel', (): void => byId('pwd-cancel').click(), CANCELLED],
    ['overlay click', (): void => overlay()!.click(), CANCELLED],
  ])('%s', (_how, act, expected) => {
    const callback = vi.fn();
    showPasswordDialog('Import — enter password:', callback);
    act();
    expect(callback.mock.calls).toEqual([[expected]]);
    expect(overlay()).toBeNull();
  });

  it('ignores Enter and shows the title literally', () => {
    const callback = vi.fn();
    const title = '<b>Export</b> "x"';
    showPasswordDialog(title, callback);
    byId<HTMLInputElement>('pwd-input').value = 'half';
    pressEnter(byId('pwd-input'));
    expect(callback).not.toHaveBeenCalled();
    expect(document.querySelector('.dialog-panel h3')?.textContent).toBe(title);
    expect(document.querySelector('.dialog-panel b')).toBeNull();
  });
});
