import { beforeEach, describe, expect, it, vi } from 'vitest';
import { addHistory, clearHistory } from '../../workspace/chrome/history';
import { state } from '../../shared/state';

const panel = (): HTMLElement => document.getElementById('history-panel')!;
const itemTexts = (): string[] =>
  Array.from(panel().querySelectorAll('.hist-item'), (item) => item.firstChild?.textContent ?? '');

describe('history', () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="history-panel"></div>';
    clearHistory();
  });

  it('keeps the 50 newest entries, newest first', () => {
    for (let i = 1; i <= 51; i++) addHistory('Pin added', `pin ${i}`);
    expect(state.history).toHaveLength(50);
    const texts = itemTexts();
    expect(texts).toHaveLength(50);
    expect(texts[0]).toBe('Pin added: pin 51');
    expect(texts[49]).toBe('Pin added: pin 2');
    expect(panel().querySelector('h4')?.textContent).toBe('History');
  });

  it('shows action and detail literally, with the time of day', () => {
    addHistory('<i>Pin</i>', `"a" & 'b' <br>`);
    const item = panel().querySelector('.hist-item')!;
    expect(item.firstChild?.textContent).toBe(`<i>Pin</i>: "a" & 'b' <br>`);
    expect(Array.from(item.children, (c) => c.tagName)).toEqual(['BR', 'SPAN']);
    expect(item.querySelector('.hist-time')?.textContent).toBe(new Date(state.history[0]!.time).toLocaleTimeString());
  });

  it("offers Undo on the user's own changes only, runs it once, and says why one was refused", async () => {
    const undo = vi.fn(async () => undefined);
    addHistory('Pin deleted (peer)', 'p');
    addHistory('Pin added', 'Harbour', undo);
    const buttons = () => panel().querySelectorAll<HTMLButtonElement>('.hist-undo');
    expect(buttons()).toHaveLength(1);
    buttons()[0]!.click();
    buttons()[0]?.click();
    await vi.waitFor(() => expect(buttons()).toHaveLength(0));
    expect(undo).toHaveBeenCalledTimes(1);

    const refused = Object.assign(new Error('Undo not possible: changed since'), { name: 'UndoRefused' });
    addHistory('Pin edited', 'Harbour', () => Promise.reject(refused));
    buttons()[0]!.click();
    await vi.waitFor(() => expect(document.querySelector('.toast')?.textContent).toBe('Undo not possible: changed since'));
    expect(buttons()).toHaveLength(0);
  });

  it('clear empties the list and the panel', () => {
    addHistory('Pin deleted', 'abcd1234');
    clearHistory();
    expect(state.history).toEqual([]);
    expect(panel().innerHTML).toBe('');
  });
});
