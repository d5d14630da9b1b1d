import { afterEach, describe, expect, it, vi } from 'vitest';
import { limits } from '../../net/limits';
import { GATHER_GAP_MS, GATHER_MOST_MS, makeInboxes, type RecordMessage } from '../../net/sync/inbox';

// What the handlers saw, in order: "one:<type>" or "batch:<ids>", with the connection.
function recorder(delay = 0) {
  const seen: string[] = [];
  const busy = { now: 0, most: 0 };
  const work = async (line: string): Promise<void> => {
    busy.now += 1;
    busy.most = Math.max(busy.most, busy.now);
    seen.push(line);
    if (delay > 0) await new Promise((done) => setTimeout(done, delay));
    busy.now -= 1;
  };
  const receive = makeInboxes({
    one: (m, connId) => work(`${connId} one:${(m as { type?: string }).type}`),
    batch: (items: RecordMessage[], connId) => work(`${connId} batch:${items.map((i) => i.id).join(',')}`),
    failed: (error) => {
      throw error;
    },
    cutOff: () => false,
    overLimit: () => undefined,
  });
  return { seen, busy, receive };
}

const pin = (id: string, extra: Record<string, unknown> = {}) => ({ type: 'new_pin', data: { pin_id: id, team_id: 's', ciphertext: 'c', nonce: 'n', ...extra } });
const drawing = (id: string) => ({ type: 'new_drawing', data: { drawing_id: id, team_id: 's', encrypted_geojson: 'g', nonce: 'n' } });
const del = (id: string) => ({ type: 'delete_pin', data: { pin_id: id } });
const keys = { type: 'keys', data: { public_key: 'a', secret_key: 'b', wrapped_dek: 'w' } };

afterEach(() => {
  vi.useRealTimers();
});

describe('batches of one connection', () => {
  it.each([
    ['pins in a row go together', [pin('a'), pin('b'), pin('c')], ['batch:a,b,c']],
    ['another message waits for the batch before it, and ends it', [pin('a'), keys, pin('b')], ['batch:a', 'one:keys', 'batch:b']],
    ['changes and deletions are not mixed', [pin('a'), del('b'), del('c'), pin('d')], ['batch:a', 'batch:b,c', 'batch:d']],
    ['pins and drawings are not mixed', [pin('a'), drawing('x'), pin('b')], ['batch:a', 'batch:x', 'batch:b']],
    ['a second change of one record starts a new batch', [pin('a'), pin('b'), pin('a', { nonce: 'm' }), pin('c')], ['batch:a,b', 'batch:a,c']],
    ['a malformed record message is handled alone, in its place', [pin('a'), pin('b', { nonce: 5 }), pin('c')], ['batch:a', 'one:new_pin', 'batch:c']],
  ])('%s', async (_name, messages, expected) => {
    const { seen, receive } = recorder(5);
    await Promise.all(messages.map((m) => receive(m, 'c1')));
    expect(seen).toEqual(expected.map((line) => `c1 ${line}`));
  });

  it('a batch is handled whole before the next message of its connection starts', async () => {
    const { seen, busy, receive } = recorder(20);
    await Promise.all([pin('a'), pin('b'), keys, del('a'), keys].map((m) => receive(m, 'c1')));
    expect(busy.most).toBe(1);
    expect(seen).toEqual(['c1 batch:a,b', 'c1 one:keys', 'c1 batch:a', 'c1 one:keys']);
  });

  it('is capped by count and by characters', async () => {
    const { seen, receive } = recorder();
    const many = Array.from({ length: limits.recordsPerBatch + 1 }, (_, i) => receive(pin(`p${i}`), 'c1'));
    const size = limits.charsPerBatch * 0.4;
    const big = ['x', 'y', 'z'].map((id) => receive(pin(id), 'c1', size));
    await Promise.all([...many, ...big]);
    expect(seen.map((line) => line.split(',').length)).toEqual([limits.recordsPerBatch, 3, 1]);
    expect(seen.slice(1)).toEqual([`c1 batch:p${limits.recordsPerBatch},x,y`, 'c1 batch:z']);
  });

  it('gathers what comes within a frame of the one before, never for longer than its bound', async () => {
    vi.useFakeTimers();
    const { seen, receive } = recorder();
    const all: Promise<void>[] = [receive(pin('a'), 'c1')];
    await vi.advanceTimersByTimeAsync(GATHER_GAP_MS - 4);
    all.push(receive(pin('b'), 'c1'));
    await vi.advanceTimersByTimeAsync(GATHER_GAP_MS + 4); // a gap: a and b go
    all.push(receive(pin('c'), 'c1'));
    // A trickle that never pauses for a frame still goes once the bound has passed.
    for (let t = 0; t < GATHER_MOST_MS + 50; t += GATHER_GAP_MS / 2) {
      all.push(receive(pin(`t${t}`), 'c1'));
      await vi.advanceTimersByTimeAsync(GATHER_GAP_MS / 2);
    }
    await vi.advanceTimersByTimeAsync(GATHER_MOST_MS * 2);
    await Promise.all(all);
    expect(seen[0]).toBe('c1 batch:a,b');
    expect(seen.length).toBe(3);
    expect(seen[1]!.startsWith('c1 batch:c,t0,')).toBe(true);
  });

  it("connections have their own batches and one's wait does not hold the other", async () => {
    const { seen, receive } = recorder(5);
    await Promise.all([receive(pin('a'), 'c1'), receive(pin('b'), 'c2'), receive(keys, 'c2'), receive(pin('c'), 'c1')]);
    expect(seen.filter((l) => l.startsWith('c1'))).toEqual(['c1 batch:a,c']);
    expect(seen.filter((l) => l.startsWith('c2'))).toEqual(['c2 batch:b', 'c2 one:keys']);
  });
});
