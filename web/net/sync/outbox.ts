// Sends on a data channel as fast as it drains. A channel refuses sends once its buffer holds about
// 16 MiB, and one 10 MiB attachment is 20 MiB of text: so what does not fit waits here, in order,
// until the buffer runs low. Everything for a channel goes through its queue once one has formed,
// so a later message never overtakes the chunks of an earlier one.
const HIGH_WATER = 4 * 1024 * 1024;
const LOW_WATER = 1024 * 1024;

// A queued item is made into text when it is sent, so that a chunk's send time is its own.
export type Outgoing = string | (() => string);

interface Outbox {
  queue: Outgoing[];
}

const outboxes = new WeakMap<RTCDataChannel, Outbox>();

function outboxOf(dc: RTCDataChannel): Outbox {
  let box = outboxes.get(dc);
  if (!box) {
    const created: Outbox = { queue: [] };
    box = created;
    outboxes.set(dc, created);
    dc.bufferedAmountLowThreshold = LOW_WATER;
    dc.addEventListener('bufferedamountlow', () => pump(dc, created));
    dc.addEventListener('close', () => (created.queue.length = 0));
  }
  return box;
}

function pump(dc: RTCDataChannel, box: Outbox): void {
  while (box.queue.length > 0 && dc.readyState === 'open' && dc.bufferedAmount < HIGH_WATER) {
    const item = box.queue.shift()!;
    try {
      dc.send(typeof item === 'string' ? item : item());
    } catch (error) {
      // Above the peer's size limit, or the channel went away meanwhile: this one is lost.
      console.error('send failed:', error);
    }
  }
  // A channel that closed loses what was waiting, like any message sent on a closed channel.
  if (dc.readyState !== 'open') box.queue.length = 0;
}

export function sendQueued(dc: RTCDataChannel, items: Outgoing[]): void {
  const box = outboxOf(dc);
  box.queue.push(...items);
  pump(dc, box);
}

export const queuedCount = (dc: RTCDataChannel): number => outboxes.get(dc)?.queue.length ?? 0;
