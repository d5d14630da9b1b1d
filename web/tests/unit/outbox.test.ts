// The per-channel outbox: order kept while the channel's buffer is full, a cap on what may wait,
// and marks that run once what was queued before them has gone (or the channel has).
import { describe, expect, it, vi } from 'vitest';

vi.mock('../../net/limits', async (original) => ({
  limits: { ...(await original<typeof import('../../net/limits')>()).limits, outboxChars: 10 * 1024 * 1024 },
}));

import { queuedCount, sendQueued } from '../../net/sync/outbox';

// A channel whose buffer fills with what is sent and empties when told.
class FakeChannel extends EventTarget {
  readyState: RTCDataChannelState = 'open';
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  sent: string[] = [];
  send(text: string): void {
    this.sent.push(text);
    this.bufferedAmount += text.length;
  }
  drain(): void {
    this.bufferedAmount = 0;
    this.dispatchEvent(new Event('bufferedamountlow'));
  }
  close(): void {
    this.readyState = 'closed';
    this.dispatchEvent(new Event('close'));
  }
}

const channel = () => new FakeChannel() as FakeChannel & RTCDataChannel;
const MiB = 1024 * 1024;

describe('the outbox', () => {
  it('keeps order while the buffer is full and refuses a message past its cap, whole', () => {
    const dc = channel();
    const big = 'a'.repeat(3 * MiB);
    const order: string[] = [];
    expect(sendQueued(dc, [big, big])).toBe(true); // both go: the buffer was below its high water
    expect(sendQueued(dc, [{ size: 1, make: () => (order.push('made'), 'b') }])).toBe(true);
    expect(dc.sent).toHaveLength(2);
    expect(queuedCount(dc)).toBe(1);
    // A character waits: 10 MiB more is past the 10 MiB cap, and none of it is queued.
    expect(sendQueued(dc, ['c'.repeat(5 * MiB), 'c'.repeat(5 * MiB)])).toBe(false);
    expect(queuedCount(dc)).toBe(1);
    expect(sendQueued(dc, ['d'])).toBe(true);
    dc.drain();
    expect(dc.sent.slice(2)).toEqual(['b', 'd']);
    expect(order).toEqual(['made']);
    // Sent, it no longer counts against the cap.
    expect(sendQueued(dc, ['e'.repeat(9 * MiB)])).toBe(true);
  });

  it('runs a mark after what was queued before it, and on close for what never went', () => {
    const dc = channel();
    const marks: string[] = [];
    sendQueued(dc, ['x'.repeat(5 * MiB)]);
    sendQueued(dc, ['y', { after: () => marks.push('first') }]);
    expect(marks).toEqual([]);
    dc.drain();
    expect(marks).toEqual(['first']);
    sendQueued(dc, ['x'.repeat(5 * MiB)]);
    sendQueued(dc, ['z', { after: () => marks.push('second') }]);
    dc.close();
    expect(marks).toEqual(['first', 'second']);
    expect(queuedCount(dc)).toBe(0);
  });
});
