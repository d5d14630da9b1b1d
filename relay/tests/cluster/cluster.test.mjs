// Relays sharing rooms through NATS, all real programs on loopback: three roamlet-relay
// processes on a NATS cluster of three nats-server processes. Rooms whose members are spread
// over the relays pair; access rules hold across them; a killed relay's clients come back
// through the process started in its place; a killed NATS server does not stop the rooms.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { connect, pair, sleep, startNatsCluster, startRelay, strays } from './support.mjs';

// Every client here comes from 127.0.0.1: the per-address limits are opened up.
const relayFlags = ['--max-sockets-per-address', '5000', '--joins-per-second', '5000', '--max-room-members', '8'];

describe('relays on a NATS cluster', () => {
  let nats;
  const relays = [];
  const clients = [];
  const rooms = new Map(); // client -> its room's name, for the stray check at the end
  const startRelayNo = (i, port = 0) =>
    // Relay i prefers NATS server i; the others are its fallbacks.
    startRelay({ port, natsUrls: [0, 1, 2].map((k) => nats.urls[(i + k) % 3]), extra: relayFlags });
  const client = async (relay, room, options) => {
    const c = await connect(relay.url, options);
    clients.push(c);
    if (room) rooms.set(c, room);
    return c;
  };
  const host = async (relay, room, options, ms = 5000) => {
    const c = await client(relay, room.name, options);
    c.join(room.name, room.pw);
    await c.next('welcome', ms);
    return c;
  };
  // Nothing arrives within `ms`.
  const silent = async (c, ms = 1000) => {
    await sleep(ms);
    assert.deepEqual(c.messages, []);
  };

  before(async () => {
    nats = await startNatsCluster(3);
    for (let i = 0; i < 3; i++) relays.push(await startRelayNo(i));
  });

  after(async () => {
    for (const c of clients) c.close();
    await Promise.all(relays.map((r) => r.stop()));
    await nats?.stop();
  });

  test('200 rooms whose members are spread over the relays all pair', async () => {
    await Promise.all(
      Array.from({ length: 200 }, async (_, i) => {
        const room = { name: `spread-${i}`, pw: i % 2 ? `pw-${i}` : undefined };
        const h = await host(relays[i % 3], room);
        await pair(h, await client(relays[(i + 1) % 3], room.name), room, 20000);
        // Every tenth room has a third member, on the third relay.
        if (i % 10 === 0) await pair(h, await client(relays[(i + 2) % 3], room.name), room, 20000);
      }),
    );
  });

  test("a room's access rule holds on every relay", async () => {
    const sealed = { name: 'sealed-room', pw: 'the-token' };
    const h = await host(relays[0], sealed);
    const wrong = await client(relays[1]);
    wrong.join(sealed.name, 'a-guess');
    const none = await client(relays[2]);
    none.join(sealed.name);
    await silent(wrong);
    await silent(none);
    await pair(h, await client(relays[2], sealed.name), sealed);

    // A room made without a password takes none.
    const open = { name: 'open-room' };
    const o = await host(relays[1], open);
    const withPw = await client(relays[2]);
    withPw.join(open.name, 'x');
    await silent(withPw);
    await pair(o, await client(relays[0], open.name), open);

    // Emptied everywhere, a room's name is free again, for a new password.
    const reuse = { name: 'reused-room', pw: 'first' };
    const first = await host(relays[0], reuse);
    const firstJoiner = await client(relays[1], reuse.name);
    await pair(first, firstJoiner, reuse);
    first.close();
    firstJoiner.close();
    await sleep(500);
    await host(relays[2], { name: reuse.name, pw: 'second' });
  });

  test('wrong passwords slow down their address on a relay that asks the cluster', async () => {
    const sealed = { name: 'guessed-room', pw: 'right' };
    await host(relays[0], sealed);
    // From an address of its own: after three wrong guesses each join waits, 250 ms and doubling.
    const guesser = await client(relays[1], undefined, { from: '127.0.0.7' });
    for (let i = 0; i < 5; i++) guesser.join(sealed.name, `guess-${i}`);
    const sent = Date.now();
    guesser.join(sealed.name, sealed.pw);
    const welcome = await guesser.next('welcome', 10000);
    assert.ok(welcome.at - sent >= 250 + 500 + 1000 - 100, `let in after ${welcome.at - sent} ms`);
  });

  test('a room holds at most its members on all relays together', async () => {
    const room = { name: 'full-room' };
    const members = [await host(relays[0], room)];
    for (let i = 1; i < 8; i++) {
      const c = await client(relays[i % 3], room.name);
      c.join(room.name);
      await c.next('welcome');
      members.push(c);
    }
    // Every relay knows all eight before the ninth comes.
    await members[0].next(() => members[0].messages.filter((m) => m.type === 'peer_joined').length === 7, 5000);
    await sleep(300);
    const ninth = await client(relays[2]);
    ninth.join(room.name);
    assert.deepEqual(await ninth.next('error'), { at: ninth.messages[0].at, type: 'error', message: 'Relay full' });
  });

  test("a killed relay's clients rejoin within 10 s; the others see them leave and return", async () => {
    const victim = 1;
    const pairs = [];
    for (let i = 0; i < 30; i++) {
      const room = { name: `survive-${i}`, pw: `pw-${i}` };
      // Most rooms span two relays; every fifth lives on the victim alone.
      const hostRelay = i % 5 === 0 ? relays[victim] : relays[i % 2 ? 0 : 2];
      const h = await host(hostRelay, room, { reconnect: true });
      const j = await client(relays[victim], room.name, { reconnect: true });
      await pair(h, j, room);
      pairs.push({ room, h, j, oldId: j.clientId, marks: [h.messages.length, j.messages.length] });
    }
    const port = relays[victim].port;
    const killedAt = Date.now();
    await relays[victim].kill('SIGKILL');
    relays[victim] = await startRelayNo(victim, port);

    await Promise.all(
      pairs.map(async ({ room, h, j, oldId, marks }) => {
        const welcome = await j.next((m) => m.type === 'welcome' && m.clientId !== oldId, 10000, marks[1]);
        assert.ok(welcome.at - killedAt < 10000, `rejoined after ${welcome.at - killedAt} ms`);
        if (h.url !== j.url) {
          // On another relay, the host sees the joiner go and come back, and pairs with it again.
          await h.next((m) => m.type === 'peer_left' && m.clientId === oldId, 10000, marks[0]);
          await h.next((m) => m.type === 'peer_joined' && m.clientId === welcome.clientId, 10000, marks[0]);
          const mark = h.messages.length;
          h.send({ type: 'offer', to: welcome.clientId, code: { room: room.name, from: h.clientId } });
          await j.next('offer', 5000, marks[1]);
          j.send({ type: 'answer', code: { room: room.name, from: welcome.clientId }, from: welcome.clientId });
          await h.next((m) => m.type === 'answer' && m.from === welcome.clientId, 5000, mark);
        } else {
          // Both were on the killed relay: both come back into the room, under its old rule.
          await h.next((m) => m.type === 'welcome' && m.at > killedAt, 10000, marks[0]);
        }
      }),
    );
  });

  test('a killed NATS server leaves the rooms working', async () => {
    // Relay 1 was connected to it and moves to another; rooms made before go on at once.
    await nats.kill(1);
    // Rooms of the first test whose hosts are on relays 0 and 2 (relay 1 was replaced since).
    for (const [name, pw, on] of [['spread-3', 'pw-3', 1], ['spread-5', 'pw-5', 0], ['spread-6', undefined, 2]]) {
      const oldHost = clients.find((c) => rooms.get(c) === name);
      await pair(oldHost, await client(relays[on], name), { name, pw }, 5000);
    }
    // New rooms need their access records written: while the NATS cluster elects a new leader
    // for them (a few seconds at most), their first joins wait.
    await Promise.all(
      Array.from({ length: 30 }, async (_, i) => {
        const room = { name: `after-nats-${i}`, pw: `pw-${i}` };
        const h = await host(relays[i % 3], room, {}, 15000);
        await pair(h, await client(relays[(i + 1) % 3], room.name), room, 15000);
      }),
    );
  });

  test('no message reached another room', () => {
    for (const [c, room] of rooms) assert.deepEqual(strays(c, room), []);
  });
});
