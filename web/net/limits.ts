// What one peer may make this page hold or do. A peer over a cap is disconnected (its honest
// counterpart never comes near one); the numbers are here so that they can be read in one place.
export const limits = {
  // Chunked messages: a slice is at most a data channel message that every endpoint takes (64 KiB;
  // this side says so in its peer_info, and peers that do not say it are sent 15,000 characters);
  // a message at most this many slices.
  chunkLength: 65_536,
  chunksPerMessage: 20_000,
  // Partial messages per connection (an honest sender finishes one before the next).
  openMessagesPerConnection: 8,
  // Characters held in partial messages, per connection and in all. A 10 MiB attachment is about
  // 21 million characters; a push of a set holding several of them is one message today.
  charsInFlightPerConnection: 128 * 1024 * 1024,
  charsInFlightInAll: 256 * 1024 * 1024,
  // Messages of one connection received and not yet handled (they are handled in order, one after
  // another), by count and by characters: a peer that sends faster than this side can handle is
  // disconnected rather than queued without end.
  messagesWaitingPerConnection: 50_000,
  charsWaitingPerConnection: 128 * 1024 * 1024,
  // Record messages of one connection merged in one transaction, by count and by characters (a
  // single message over the latter is a batch of its own).
  recordsPerBatch: 1000,
  charsPerBatch: 16 * 1024 * 1024,
  // Characters waiting in one channel's outbox before further messages to it are refused.
  outboxChars: 256 * 1024 * 1024,
  // Connections, open or still negotiating; offers made for mesh introductions and not yet answered.
  liveConnections: 32,
  pendingMeshOffers: 4,
  // Sets one connection may create by sending keys for sets this side does not hold.
  setsCreatedPerConnection: 8,
  // Names of sets and people.
  nameLength: 100,
  // Key generations count rotations.
  maxKeyVersion: 1_000_000,
  // Users listed as removed from one set.
  removedUsers: 1000,
} as const;

// Thrown where a peer went over a cap: the caller disconnects it.
export class PeerOverLimit extends Error {
  override name = 'PeerOverLimit';
}
