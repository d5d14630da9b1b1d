import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/core', () => import('./real_core'));

import { closeDatabaseForTests, getSetPins, getSetTombstones, putPin } from '../../store/database';
import type { PinRecord } from '../../store/records';
import { core } from '../../shared/core';
import { commitDeletion, commitRecord } from '../../workspace/record_changes';
import { state } from '../../shared/state';

const sent: { type: string; data?: Record<string, unknown> }[] = [];
const undos: (() => Promise<void>)[] = [];
const history: string[] = [];

let dek: Uint8Array;
const sealed = (id: string, title: string): PinRecord => ({ pin_id: id, team_id: 's', ...core().encrypt_pin_data(title, '', 1, 2, '#2563eb', dek) });
const stored = async () =>
  Object.fromEntries((await getSetPins('s')).map((p) => [p.pin_id, `${core().decrypt_pin_data(p.ciphertext, p.nonce, dek).title}@${p.revision}`]));

beforeEach(async () => {
  await closeDatabaseForTests();
  globalThis.indexedDB = new IDBFactory();
  dek = core().generate_dek();
  state.currentSet = 's';
  state.dek = dek;
  sent.length = 0;
  undos.length = 0;
  history.length = 0;
  Object.assign(window, {
    _broadcast: (type: string, data?: Record<string, unknown>) => void sent.push({ type, data }),
    _addHistory: (action: string, detail: string, undo?: () => Promise<void>) => {
      history.push(`${action}: ${detail}`);
      if (undo) undos.push(undo);
    },
    _loadPins: async () => undefined,
  });
});

describe("this user's changes", () => {
  it('each change is one revision past what was stored, with a fresh tie-break, and goes out as stored', async () => {
    await putPin({ ...sealed('p', 'from a peer'), revision: 6, tiebreak: 'x' });
    const edited = await commitRecord('pins', sealed('p', 'mine'), 'Pin edited', 'mine');
    expect(edited).toMatchObject({ revision: 7 });
    expect(edited.tiebreak).toMatch(/^[0-9a-f]{16}$/);
    expect(sent).toEqual([{ type: 'new_pin', data: edited }]);

    expect(await commitDeletion('pins', 'p', 'Pin deleted', 'p')).toBe(true);
    const [tomb] = await getSetTombstones('s');
    expect(tomb).toMatchObject({ id: 'p', revision: 8 });
    expect(sent[1]).toEqual({ type: 'delete_pin', data: { pin_id: 'p', revision: 8, tiebreak: tomb!.tiebreak, deleted_at: tomb!.deleted_at } });
    // Added again after its deletion (an undo), it outranks the tombstone.
    expect(await commitRecord('pins', sealed('p', 'back'), 'Pin added', 'back')).toMatchObject({ revision: 9 });
    expect(await getSetTombstones('s')).toEqual([]);
  });

  it('Undo puts back the previous content as a newer revision: of an edit, a deletion and an addition', async () => {
    await commitRecord('pins', sealed('p', 'first'), 'Pin added', 'first');
    await commitRecord('pins', sealed('p', 'second'), 'Pin edited', 'second');
    await undos[1]!();
    expect(await stored()).toEqual({ p: 'first@3' });

    await commitDeletion('pins', 'p', 'Pin deleted', 'p');
    await undos[2]!();
    expect(await stored()).toEqual({ p: 'first@5' });
    expect(sent.at(-1)).toMatchObject({ type: 'new_pin', data: { pin_id: 'p', revision: 5 } });

    await commitRecord('pins', sealed('q', 'added'), 'Pin added', 'added');
    await undos[3]!();
    expect(await stored()).toEqual({ p: 'first@5' });
    expect(sent.at(-1)).toMatchObject({ type: 'delete_pin', data: { pin_id: 'q', revision: 2 } });
    expect(history.filter((h) => h.startsWith('Undone'))).toEqual(['Undone: Pin edited: second', 'Undone: Pin deleted: p', 'Undone: Pin added: added']);
  });

  it('Undo is refused once a peer changed the record since, or when the previous content no longer opens', async () => {
    await commitRecord('pins', sealed('p', 'first'), 'Pin added', 'first');
    await commitRecord('pins', sealed('p', 'mine'), 'Pin edited', 'mine');
    await putPin({ ...sealed('p', 'a peer edit'), revision: 3, tiebreak: 'z' });
    await expect(undos[1]!()).rejects.toMatchObject({ name: 'UndoRefused', message: 'Undo not possible: changed since' });
    expect(await stored()).toEqual({ p: 'a peer edit@3' });

    await commitRecord('pins', sealed('p', 'again'), 'Pin edited', 'again');
    state.dek = dek = core().generate_dek(); // the keys were rotated meanwhile
    await expect(undos[2]!()).rejects.toMatchObject({ name: 'UndoRefused' });
  });

  it('a deletion of a record gone meanwhile changes nothing and sends nothing', async () => {
    expect(await commitDeletion('pins', 'gone', 'Pin deleted', 'gone')).toBe(false);
    expect(sent).toEqual([]);
    expect(history).toEqual([]);
  });
});
