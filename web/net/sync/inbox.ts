// What a connection sent and this side has not handled yet. Messages of one connection are handled
// one after another, in the order they came, so that a set's `keys` are in place before the
// records pushed after them are checked. Record messages in a row (new_pin, delete_pin, …) of one
// kind are gathered while they keep coming and handled as one batch, one transaction for all: a
// burst of changes then costs a few writes, not one each. A batch ends at the first message of
// another kind (which waits for the batch, order kept), at an id it holds already (two changes of
// one record stay in order), at its caps, and once its messages stop coming for a frame.
import { limits } from '../limits';
import type { RecordKind } from '../../store/revisions';
import { isValidMessage, type SyncMessage } from './validation';

type Fields = Record<string, unknown>;

// A record message that passed validation, with what batching needs of it.
export interface RecordMessage {
  kind: RecordKind;
  deletion: boolean;
  id: string;
  message: SyncMessage & { data: Fields };
  size: number;
}

const RECORD_TYPES: Record<string, { kind: RecordKind; deletion: boolean }> = {
  new_pin: { kind: 'pins', deletion: false },
  new_drawing: { kind: 'drawings', deletion: false },
  delete_pin: { kind: 'pins', deletion: true },
  delete_drawing: { kind: 'drawings', deletion: true },
};

// The message as a record message, or undefined for anything else (a malformed one included).
export function recordMessage(m: unknown, size = 0): RecordMessage | undefined {
  if (typeof m !== 'object' || m === null) return undefined;
  const type = (m as SyncMessage).type;
  if (typeof type !== 'string' || !Object.hasOwn(RECORD_TYPES, type) || !isValidMessage(m)) return undefined;
  const { kind, deletion } = RECORD_TYPES[type]!;
  const id = String(kind === 'pins' ? m.data.pin_id : m.data.drawing_id);
  return { kind, deletion, id, message: m, size };
}

// A batch waits for more while they come within this gap, and no longer than this in all.
export const GATHER_GAP_MS = 16;
export const GATHER_MOST_MS = 250;

export interface InboxHandlers {
  one: (message: unknown, connId: string) => Promise<void>;
  batch: (items: RecordMessage[], connId: string) => Promise<void>;
  // A handler failed: `error` is what it threw.
  failed: (error: unknown, connId: string) => void;
  cutOff: (connId: string) => boolean;
  overLimit: (connId: string, what: string) => void;
}

interface Entry {
  message: unknown;
  size: number;
  done: () => void;
  finished: Promise<void>;
}

interface Inbox {
  queue: Entry[];
  head: number;
  messages: number; // waiting, by count and characters (a batch's until it is handled)
  chars: number;
  running: boolean;
  wake?: () => void; // set while a batch waits for more
}

export function makeInboxes(handlers: InboxHandlers): (message: unknown, connId: string, size?: number) => Promise<void> {
  const inboxes = new Map<string, Inbox>();

  const release = (inbox: Inbox, entries: readonly Entry[]): void => {
    for (const entry of entries) {
      inbox.messages -= 1;
      inbox.chars -= entry.size;
      entry.done();
    }
  };

  const next = (inbox: Inbox): Entry | undefined => {
    if (inbox.head >= inbox.queue.length) return undefined;
    const entry = inbox.queue[inbox.head]!;
    inbox.head += 1;
    if (inbox.head > 1024 && inbox.head * 2 > inbox.queue.length) {
      inbox.queue.splice(0, inbox.head);
      inbox.head = 0;
    }
    return entry;
  };

  const peek = (inbox: Inbox): Entry | undefined => inbox.queue[inbox.head];

  // Takes from the queue what joins the batch; true when the batch is closed (full, or a message
  // that does not join it is next).
  const gather = (inbox: Inbox, batch: RecordMessage[], entries: Entry[], ids: Set<string>, chars: { n: number }): boolean => {
    const first = batch[0]!;
    for (;;) {
      if (batch.length >= limits.recordsPerBatch) return true;
      const entry = peek(inbox);
      if (!entry) return false;
      const item = recordMessage(entry.message, entry.size);
      if (!item || item.kind !== first.kind || item.deletion !== first.deletion || ids.has(item.id) || chars.n + item.size > limits.charsPerBatch) return true;
      next(inbox);
      batch.push(item);
      entries.push(entry);
      ids.add(item.id);
      chars.n += item.size;
    }
  };

  // Resolves when a message arrives or `ms` passed; true when one arrived.
  const arrival = (inbox: Inbox, ms: number): Promise<boolean> =>
    new Promise((done) => {
      const timer = setTimeout(() => {
        inbox.wake = undefined;
        done(false);
      }, ms);
      inbox.wake = () => {
        clearTimeout(timer);
        inbox.wake = undefined;
        done(true);
      };
    });

  const run = async (connId: string, what: () => Promise<void>): Promise<void> => {
    try {
      if (!handlers.cutOff(connId)) await what();
    } catch (error) {
      handlers.failed(error, connId);
    }
  };

  const drain = async (connId: string, inbox: Inbox): Promise<void> => {
    inbox.running = true;
    try {
      for (let entry = next(inbox); entry; entry = next(inbox)) {
        const first = handlers.cutOff(connId) ? undefined : recordMessage(entry.message, entry.size);
        if (!first) {
          const message = entry.message;
          await run(connId, () => handlers.one(message, connId));
          release(inbox, [entry]);
          continue;
        }
        const batch = [first];
        const entries = [entry];
        const ids = new Set([first.id]);
        const chars = { n: first.size };
        const started = Date.now();
        while (!gather(inbox, batch, entries, ids, chars)) {
          const left = GATHER_MOST_MS - (Date.now() - started);
          if (left <= 0 || !(await arrival(inbox, Math.min(GATHER_GAP_MS, left)))) break;
        }
        await run(connId, () => handlers.batch(batch, connId));
        release(inbox, entries);
      }
    } finally {
      inbox.running = false;
      if (inboxes.get(connId) === inbox && inbox.head >= inbox.queue.length) inboxes.delete(connId);
    }
  };

  // Queues the message behind the connection's earlier ones; resolves once it was handled.
  return (message, connId, size = 0) => {
    if (handlers.cutOff(connId)) return Promise.resolve();
    let inbox = inboxes.get(connId);
    if (!inbox) inboxes.set(connId, (inbox = { queue: [], head: 0, messages: 0, chars: 0, running: false }));
    if (inbox.messages + 1 > limits.messagesWaitingPerConnection || inbox.chars + size > limits.charsWaitingPerConnection) {
      handlers.overLimit(connId, 'too many messages waiting');
      return inbox.queue.at(-1)?.finished ?? Promise.resolve();
    }
    let done!: () => void;
    const finished = new Promise<void>((resolve) => (done = resolve));
    inbox.queue.push({ message, size, done, finished });
    inbox.messages += 1;
    inbox.chars += size;
    inbox.wake?.();
    if (!inbox.running) void drain(connId, inbox);
    return finished;
  };
}
