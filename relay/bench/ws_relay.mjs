// The comparison relay for the benchmark: the same rooms and forwarding on the `ws` package.
// node ws_relay.mjs [--port N]   (listens on 127.0.0.1, prints "listening on ws://HOST:PORT")
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { WebSocketServer } from 'ws';

const portArg = process.argv.indexOf('--port');
const port = portArg > 0 ? Number(process.argv[portArg + 1]) : 8766;
const rooms = new Map(); // name -> { pw, members: Map<clientId, socket> }
const MAX_ROOMS = 10000, MAX_MEMBERS = 64;

const samePw = (a, b) => {
  const x = Buffer.from(a), y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
};
const send = (ws, obj) => ws.readyState === 1 && ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));

function leave(ws) {
  const room = ws.room && rooms.get(ws.room);
  if (!room) return;
  room.members.delete(ws.clientId);
  for (const other of room.members.values()) send(other, { type: 'peer_left', clientId: ws.clientId });
  if (room.members.size === 0) rooms.delete(ws.room);
  ws.room = ws.clientId = undefined;
}

function join(ws, name, pw) {
  if (ws.room === name) return send(ws, { type: 'welcome', clientId: ws.clientId });
  let room = rooms.get(name);
  if (!room ? rooms.size >= MAX_ROOMS : !samePw(room.pw, pw) || room.members.size >= MAX_MEMBERS) return;
  leave(ws);
  if (!room) rooms.set(name, (room = { pw, members: new Map() }));
  let id;
  do id = randomBytes(4).toString('hex'); while (room.members.has(id));
  for (const other of room.members.values()) send(other, { type: 'peer_joined', clientId: id });
  room.members.set(id, ws);
  ws.room = name;
  ws.clientId = id;
  send(ws, { type: 'welcome', clientId: id });
}

const wss = new WebSocketServer({ host: '127.0.0.1', port, maxPayload: 64 * 1024, perMessageDeflate: false });
wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString();
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (!m || typeof m !== 'object' || Array.isArray(m)) return;
    const room = ws.room && rooms.get(ws.room);
    if (m.type === 'join' && typeof m.room === 'string' && m.room.length >= 1 && m.room.length <= 64) {
      join(ws, m.room, typeof m.pw === 'string' ? m.pw : '');
    } else if (m.type === 'offer' && room && typeof m.to === 'string' && m.to !== ws.clientId) {
      const target = room.members.get(m.to);
      if (target) send(target, text);
    } else if (m.type === 'answer' && room) {
      for (const [id, other] of room.members) if (id !== ws.clientId) send(other, text);
    }
  });
  ws.on('close', () => leave(ws));
});
wss.on('listening', () => console.log(`listening on ws://127.0.0.1:${wss.address().port}`));
