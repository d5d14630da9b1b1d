// The connection table: every peer connection from offer or answer until its channel closes.
// Entries still negotiating count as connections.
export const connections = new Map<string, unknown>();

export const connectionCount = (): number => connections.size;
