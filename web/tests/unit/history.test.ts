import { beforeEach, describe, expect, it } from 'vitest';
import { addHistory, clearHistory } from '../../workspace/chrome/history';
import { state } from '../../workspace/state';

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

  it('clear empties the list and the panel', () => {
    addHistory('Pin deleted', 'abcd1234');
    clearHistory();
    expect(state.history).toEqual([]);
    expect(panel().innerHTML).toBe('');
  });
});
