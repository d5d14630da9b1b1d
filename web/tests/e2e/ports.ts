// Loopback ports for the servers the end-to-end tests start.
import { createServer, type AddressInfo } from 'node:net';

// A port nothing listens on (taken from the system, then let go).
export async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  await new Promise<void>((done) => server.close(() => done()));
  return port;
}
