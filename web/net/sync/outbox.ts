// Sends on a data channel as fast as it drains. A channel refuses sends once its buffer holds about
// 16 MiB, and one 10 MiB attachment is 20 MiB of text: so what does not fit waits here, in order,
// until the buffer runs low. Everything for a channel goes through its queue once one has formed,
// so a later message never overtakes the chunks of an earlier one. What may wait for one channel
// is capped: past the cap a message is refused (and logged), never queued without bound.
import { limits } from '../limits';

const HIGH_WATER = 4 * 1024 * 1024;
const LOW_WATER = 1024 * 1024;

// A queued item: text, text made when it is sent (so that a chunk's send time is its own), or a
// mark that runs once everything queued before it has been handed to the channel (or the channel
// went away).
export type Outgoing = string | { size: number; make: () => string } | { after: () => void };

interface Outbox {
  queue: Outgoing[];
  chars: number;
}

const outboxes = new WeakMap<RTCDataChannel, Outbox>();

const sizeOf = (item: Outgoing): number => (typeof item === 'string' ? item.length : 'size' in item ? item.size : 0);

function outboxOf(dc: RTCDataChannel): Outbox {
  let box = outboxes.get(dc);
  if (!box) {
    const created: Outbox = { queue: [], chars: 0 };
    box = created;
    outboxes.set(dc, created);
    dc.bufferedAmountLowThreshold = LOW_WATER;
    dc.addEventListener('bufferedamountlow', () => pump(dc, created));
    dc.addEventListener('close', () => drop(created));
  }
  return box;
}

// A channel that closed loses what was waiting, like any message sent on a closed channel; its
// marks still run, so that nobody waits for them forever.
function drop(box: Outbox): void {
  const items = box.queue.splice(0);
  box.chars = 0;
  for (const item of items) if (typeof item === 'object' && 'after' in item) item.after();
}

function pump(dc: RTCDataChannel, box: Outbox): void {
  while (box.queue.length > 0 && dc.readyState === 'open' && dc.bufferedAmount < HIGH_WATER) {
    const item = box.queue.shift()!;
    box.chars -= sizeOf(item);
    if (typeof item === 'object' && 'after' in item) {
      item.after();
      continue;
    }
    try {
      dc.send(typeof item === 'string' ? item : item.make());
    } catch (error) {
      // Above the peer's size limit, or the channel went away meanwhile: this one is lost.
      console.error('send failed:', error);
    }
  }
  if (dc.readyState !== 'open') drop(box);
}

// Queues one message's items; false (and nothing queued) when the channel's outbox is full.
export function sendQueued(dc: RTCDataChannel, items: Outgoing[]): boolean {
  const box = outboxOf(dc);
  const size = items.reduce((sum, item) => sum + sizeOf(item), 0);
  if (box.chars + size > limits.outboxChars) {
    console.warn(`outbox full: a message of ${size} characters not sent`);
    return false;
  }
  box.queue.push(...items);
  box.chars += size;
  pump(dc, box);
  return true;
}

export const queuedCount = (dc: RTCDataChannel): number => outboxes.get(dc)?.queue.length ?? 0;
