// The WebAssembly build as the page uses it, checked in Node: error texts, both byte input kinds,
// record shapes, a leak-free failure path, and formats cross-checked against Node's own crypto.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';

import loadCore from '../../../build/wasm/e2e_core.mjs';
import { failure } from './failure.mjs';

const wasmBinary = fs.readFileSync(new URL('../../../build/wasm/e2e_core_impl.wasm', import.meta.url));
const moduleState = { wasmBinary };
const core = await loadCore(moduleState);

const hex = (bytes) => Buffer.from(bytes).toString('hex');

function newSet() {
  const pair = core.generate_user_keypair();
  return { pub: core.encode_hex(pair.public), secret: core.encode_hex(pair.secret) };
}

test('exposes exactly the twenty-six operations as plain functions', () => {
  assert.deepEqual(Object.keys(core).sort(), [
    'comparison_code', 'decode_hex', 'decrypt_geojson', 'decrypt_pin_data', 'decrypt_raw_bytes', 'decrypt_with_password',
    'derive_password_key', 'derive_room_keys', 'encode_hex', 'encrypt_geojson', 'encrypt_pin_data', 'encrypt_raw_bytes',
    'encrypt_with_password', 'freehand_to_geojson', 'generate_dek', 'generate_qr_svg', 'generate_user_keypair',
    'generate_uuid', 'open_with_context', 'password_opener', 'password_sealer', 'public_key_of', 'seal_with_context', 'simplify_freehand', 'unwrap_dek', 'wrap_dek',
  ]);
  for (const f of Object.values(core)) assert.equal(typeof f, 'function');
});

test('record shapes', () => {
  const pair = core.generate_user_keypair();
  assert.deepEqual(Object.keys(pair), ['public', 'secret']);
  for (const half of [pair.public, pair.secret]) {
    assert.ok(Array.isArray(half));
    assert.equal(half.length, 32);
    assert.ok(half.every((n) => Number.isInteger(n) && n >= 0 && n <= 255));
  }
  const dek = core.generate_dek();
  assert.ok(dek instanceof Uint8Array);
  assert.equal(dek.length, 32);
  const sealed = core.encrypt_pin_data('Camp', '', 51.5, -0.09, '#2563eb', dek);
  assert.deepEqual(Object.keys(sealed), ['ciphertext', 'nonce', 'salt']);
  assert.equal(sealed.salt, '');
  assert.equal(sealed.ciphertext.length, 166);
  const pin = core.decrypt_pin_data(sealed.ciphertext, sealed.nonce, dek);
  assert.deepEqual(Object.entries(pin), [['title', 'Camp'], ['note', ''], ['lat', 51.5], ['lng', -0.09], ['color', '#2563eb']]);
  assert.match(core.generate_uuid(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.notEqual(core.generate_uuid(), core.generate_uuid());
});

test('bytes are accepted as Uint8Array or number arrays, and nothing else', () => {
  assert.equal(core.encode_hex(new Uint8Array([0x00, 0xab, 0xff])), '00abff');
  assert.equal(core.encode_hex([0x00, 0xab, 0xff]), '00abff');
  assert.equal(core.encode_hex(Buffer.from([1, 2])), '0102');
  assert.equal(core.encode_hex(new Array(32).fill(17)).length, 64);
  const dekArray = Array.from(core.generate_dek());
  const set = newSet();
  assert.deepEqual(Array.from(core.unwrap_dek(core.wrap_dek(dekArray, set.pub), set.secret)), dekArray);
  for (const bad of ['00ff', 42, null, undefined, {}, [256], [-1], [1.5], ['1'], [null], new Uint16Array(2), new ArrayBuffer(4)]) {
    assert.match(failure(() => core.encode_hex(bad)), /expected bytes/, String(bad));
  }
  const decoded = core.decode_hex('abc');
  assert.ok(decoded instanceof Uint8Array);
  assert.deepEqual(Array.from(decoded), [0xab, 0x0c]);
  assert.deepEqual(Array.from(core.decode_hex('\\x00ff')), [0x00, 0xff]);
  assert.deepEqual(Array.from(core.decode_hex('ab cd')), [0xab, 0x0d]);
  assert.equal(core.decode_hex('').length, 0);
  assert.equal(core.decode_hex('zz').length, 0);
});

test('failure texts reach the page exactly', () => {
  const set = newSet();
  const other = newSet();
  const dek = core.generate_dek();
  const wrapped = core.wrap_dek(dek, set.pub);
  const pin = core.encrypt_pin_data('t', 'n', 1, 2, 'c', dek);
  const notUtf8 = core.encrypt_raw_bytes([0xff], dek);
  const noNote = core.encrypt_geojson('{"title":"a","lat":1,"lng":2}', dek);
  const cases = [
    [() => core.wrap_dek(dek, set.pub.slice(0, 60) + 'zz' + set.pub.slice(62)), 'could not convert slice to array'],
    [() => core.unwrap_dek('00', set.secret.slice(0, 62)), 'could not convert slice to array'],
    [() => core.unwrap_dek(wrapped.slice(0, 118), set.secret), 'invalid sealed data'],
    [() => core.unwrap_dek(wrapped, other.secret), 'aead::Error'],
    [() => core.wrap_dek(dek, '00'.repeat(32)), 'invalid public key'],
    [() => core.unwrap_dek('00'.repeat(32) + wrapped.slice(64), set.secret), 'invalid public key'],
    [() => core.public_key_of(set.secret.slice(0, 62)), 'could not convert slice to array'],
    [() => core.encrypt_raw_bytes([], new Uint8Array(16)), 'Invalid Length'],
    [() => core.decrypt_pin_data(pin.ciphertext, pin.nonce, new Uint8Array(64)), 'Invalid Length'],
    [() => core.decrypt_pin_data(pin.ciphertext, pin.nonce, core.generate_dek()), 'aead::Error'],
    [() => core.decrypt_raw_bytes(pin.ciphertext.slice(0, 30), pin.nonce, dek), 'aead::Error'],
    [() => core.decrypt_geojson(notUtf8.ciphertext, notUtf8.nonce, dek), 'invalid utf-8 sequence of 1 bytes from index 0'],
    [() => core.decrypt_pin_data(noNote.ciphertext, noNote.nonce, dek), 'missing field `note` at line 1 column 29'],
    [() => core.decrypt_with_password(pin.ciphertext, pin.nonce, '', 'pw'), 'aead::Error'],
    [() => core.encrypt_geojson(42, dek), 'expected text'],
  ];
  for (const [call, message] of cases) assert.equal(failure(call), message);
});

test('a long run of failing calls leaks nothing and leaves the module working', () => {
  const set = newSet();
  const dek = core.generate_dek();
  const sealed = core.encrypt_raw_bytes(new Uint8Array(64 * 1024), dek);
  const wrongDek = core.generate_dek();
  const heapBefore = moduleState.HEAPU8.length;
  // 5,000 failures with 64 KiB of input each: a leak of even the input would pass 300 MiB.
  for (let i = 0; i < 5000; i++) {
    assert.equal(failure(() => core.decrypt_raw_bytes(sealed.ciphertext, sealed.nonce, wrongDek)), 'aead::Error');
    assert.equal(failure(() => core.unwrap_dek('00', set.secret)), 'invalid sealed data');
  }
  assert.equal(moduleState.HEAPU8.length, heapBefore);
  assert.equal(core.decrypt_raw_bytes(sealed.ciphertext, sealed.nonce, dek).length, 64 * 1024);
});

test('seals interoperate with Node crypto (ChaCha20-Poly1305, X25519, HKDF, PBKDF2)', () => {
  const dek = crypto.randomBytes(32);
  // Our seal opens with Node.
  const sealed = core.encrypt_raw_bytes(new TextEncoder().encode('hello map'), dek);
  const ct = Buffer.from(sealed.ciphertext, 'hex');
  const decipher = crypto.createDecipheriv('chacha20-poly1305', dek, Buffer.from(sealed.nonce, 'hex'), { authTagLength: 16 });
  decipher.setAuthTag(ct.subarray(ct.length - 16));
  assert.equal(Buffer.concat([decipher.update(ct.subarray(0, ct.length - 16)), decipher.final()]).toString(), 'hello map');

  // A DEK wrapped by Node's primitives unwraps with ours.
  const set = newSet();
  const recipient = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: Buffer.from(set.pub, 'hex').toString('base64url') }, format: 'jwk' });
  const eph = crypto.generateKeyPairSync('x25519');
  const shared = crypto.diffieHellman({ privateKey: eph.privateKey, publicKey: recipient });
  const key = Buffer.from(crypto.hkdfSync('sha256', shared, Buffer.alloc(0), 'ecies-v1', 32));
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  const body = Buffer.concat([cipher.update(dek), cipher.final(), cipher.getAuthTag()]);
  const ephPub = Buffer.from(eph.publicKey.export({ format: 'jwk' }).x, 'base64url');
  const wrapped = Buffer.concat([ephPub, nonce, body]).toString('hex');
  assert.equal(hex(core.unwrap_dek(wrapped, set.secret)), dek.toString('hex'));

  // public_key_of gives Node's X25519 public key of the same secret, and the key pair's own.
  const secret = Buffer.from(set.secret, 'hex');
  const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b656e04220420', 'hex'), secret]);
  const nodePub = crypto.createPublicKey(crypto.createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' }));
  assert.equal(core.public_key_of(set.secret), Buffer.from(nodePub.export({ format: 'jwk' }).x, 'base64url').toString('hex'));
  assert.equal(core.public_key_of(set.secret.toUpperCase()), set.pub);

  // The password key is standard PBKDF2-HMAC-SHA256 with 50,000 iterations.
  const salt = crypto.randomBytes(16);
  assert.equal(hex(core.derive_password_key('pässword', salt)), crypto.pbkdf2Sync('pässword', salt, 50000, 32, 'sha256').toString('hex'));
});

test('room keys and context seals match Node crypto; comparison codes ignore the order', () => {
  const secret = crypto.randomBytes(32);
  const keys = core.derive_room_keys(secret, 'pässword');
  const salt = crypto.createHash('sha256').update(Buffer.concat([Buffer.from('roamlet room password v1\0'), Buffer.from('pässword')])).digest();
  assert.equal(keys.room, Buffer.from(crypto.hkdfSync('sha256', secret, Buffer.alloc(0), 'roamlet room name v1', 12)).toString('hex'));
  assert.equal(keys.token, Buffer.from(crypto.hkdfSync('sha256', secret, salt, 'roamlet room access token v1', 16)).toString('hex'));
  assert.equal(hex(keys.key), Buffer.from(crypto.hkdfSync('sha256', secret, salt, 'roamlet room seal key v1', 32)).toString('hex'));
  assert.equal(failure(() => core.derive_room_keys(secret.subarray(0, 15), '')), 'Invalid Length');

  const sealed = core.seal_with_context('{"code":"o|1|✈"}', keys.key, 'offer');
  const ct = Buffer.from(sealed.ciphertext, 'hex');
  const decipher = crypto.createDecipheriv('chacha20-poly1305', keys.key, Buffer.from(sealed.nonce, 'hex'), { authTagLength: 16 });
  decipher.setAAD(Buffer.from('offer'));
  decipher.setAuthTag(ct.subarray(ct.length - 16));
  assert.equal(Buffer.concat([decipher.update(ct.subarray(0, ct.length - 16)), decipher.final()]).toString(), '{"code":"o|1|✈"}');
  assert.equal(core.open_with_context(sealed.ciphertext, sealed.nonce, keys.key, 'offer'), '{"code":"o|1|✈"}');
  assert.equal(failure(() => core.open_with_context(sealed.ciphertext, sealed.nonce, keys.key, 'answer')), 'aead::Error');

  const code = core.comparison_code('sha-256 AA:BB', 'sha-256 CC:DD');
  assert.match(code, /^[0-9]{8}$/);
  assert.equal(core.comparison_code('sha-256 CC:DD', 'sha-256 AA:BB'), code);
});

test('password sealing round-trips through text', () => {
  const sealed = core.encrypt_with_password('{"name":"Trip ✈"}', 'hunter2');
  assert.deepEqual(Object.keys(sealed), ['ciphertext', 'nonce', 'salt']);
  assert.equal(sealed.salt.length, 32);
  assert.equal(core.decrypt_with_password(sealed.ciphertext, sealed.nonce, sealed.salt.toUpperCase(), 'hunter2'), '{"name":"Trip ✈"}');
  assert.equal(failure(() => core.decrypt_with_password(sealed.ciphertext, sealed.nonce, sealed.salt, 'hunter3')), 'aead::Error');
});

test('a 10 MiB attachment seals and opens', () => {
  const dek = core.generate_dek();
  const data = crypto.randomBytes(10 * 1024 * 1024);
  const sealed = core.encrypt_raw_bytes(data, dek);
  assert.equal(sealed.ciphertext.length, 2 * (data.length + 16));
  assert.ok(Buffer.from(core.decrypt_raw_bytes(sealed.ciphertext, sealed.nonce, dek)).equals(data));
});

test('freehand and QR operations', () => {
  assert.equal(core.simplify_freehand('[[0,0],[1,0],[2,0]]', 0.00001), '[[0.0,0.0],[2.0,0.0]]');
  assert.equal(core.simplify_freehand(' [[0,0], [1,1]] ', 0.00001), ' [[0,0], [1,1]] ');
  assert.equal(core.freehand_to_geojson('[[-0.09,51.5],[-0.08,51.51]]'),
    '{"geometry":{"coordinates":[[-0.09,51.5],[-0.08,51.51]],"type":"LineString"},"properties":{},"type":"Feature"}');
  assert.equal(core.freehand_to_geojson('nope'),
    '{"geometry":{"coordinates":[],"type":"LineString"},"properties":{},"type":"Feature"}');
  const svg = core.generate_qr_svg('');
  assert.ok(svg.startsWith('<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="147" height="147" viewBox="0 0 147 147"'));
  assert.equal(core.generate_qr_svg('x'.repeat(3000)), '');
});
