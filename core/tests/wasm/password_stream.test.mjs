// Sealing and opening under a password in pieces, as the page does it: the same file as the
// one-shot operations (checked against Node's crypto too), the plaintext held back until the tag
// verifies, the same failure texts, and module memory that stays at its fixed size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';

import loadCore from '../../../build/wasm/e2e_core.mjs';
import { failure } from './failure.mjs';

const wasmBinary = fs.readFileSync(new URL('../../../build/wasm/e2e_core_impl.wasm', import.meta.url));
const moduleState = { wasmBinary };
const core = await loadCore(moduleState);
const KIB = 1024;
const CAPACITY = 256 * KIB; // the stream's buffer: pieces larger than it go in slices

const ascii = (parts) => Buffer.concat(parts).toString('latin1');
const utf8 = (parts) => Buffer.concat(parts).toString('utf8');

function sealInPieces(pieces, password) {
  const sealer = core.password_sealer(password);
  const hex = [];
  for (const piece of pieces) hex.push(...sealer.update(piece));
  return { salt: sealer.salt, nonce: sealer.nonce, ciphertext: ascii(hex) + sealer.finish() };
}

function openInPieces({ salt, nonce, ciphertext }, password, cuts) {
  const opener = core.password_opener(salt, nonce, password);
  let at = 0;
  for (const cut of [...cuts, ciphertext.length]) {
    opener.update(ciphertext.slice(at, cut));
    at = cut;
  }
  return utf8(opener.finish());
}

// A document of JSON-like text with characters of every UTF-8 length, about `size` bytes.
function documentOf(size) {
  const unit = '{"name":"Café ☕ 𝄞","media":"0f1e2d3c4b5a"},';
  return unit.repeat(Math.ceil(size / Buffer.byteLength(unit))).slice(0, Math.max(0, size - 2));
}

test('pieces of any size, text or bytes, seal to the one-shot construction and open back', () => {
  const cases = [
    ['empty', []],
    ['one empty piece', ['']],
    ['one byte', ['x']],
    ['a character of four bytes alone', ['𝄞']],
    ['odd pieces', ['{"a":', '"é', '☕"', '}', '']],
    ['bytes, cut inside a character', [Buffer.from('Caf\xc3', 'latin1'), Buffer.from('\xa9!', 'latin1')]],
    ['larger than the buffer, a character across its edge', ['x'.repeat(CAPACITY - 1) + '☕' + documentOf(CAPACITY + 7)]],
    ['a surrogate pair across the buffer\'s edge in characters', ['x'.repeat(CAPACITY - 1) + '𝄞' + 'é'.repeat(CAPACITY)]],
    ['many pieces about the buffer size', [documentOf(CAPACITY), documentOf(CAPACITY + 1), documentOf(3 * CAPACITY - 5)]],
  ];
  for (const [name, pieces] of cases) {
    const plain = pieces.map((p) => (typeof p === 'string' ? p : Buffer.from(p).toString('latin1'))).join('');
    const text = typeof pieces[0] === 'string' || pieces.length === 0 ? plain : Buffer.from(plain, 'latin1').toString('utf8');
    const sealed = sealInPieces(pieces, 'pässword');
    assert.match(sealed.salt, /^[0-9a-f]{32}$/, name);
    assert.match(sealed.nonce, /^[0-9a-f]{24}$/, name);
    // The construction of encrypt_with_password, checked against Node's own.
    const key = crypto.pbkdf2Sync('pässword', Buffer.from(sealed.salt, 'hex'), 50000, 32, 'sha256');
    const cipher = crypto.createCipheriv('chacha20-poly1305', key, Buffer.from(sealed.nonce, 'hex'), { authTagLength: 16 });
    const body = Buffer.concat([cipher.update(Buffer.from(text, 'utf8')), cipher.final(), cipher.getAuthTag()]);
    assert.equal(sealed.ciphertext, body.toString('hex'), name);
    assert.equal(core.decrypt_with_password(sealed.ciphertext, sealed.nonce, sealed.salt, 'pässword'), text, name);
    const mid = Math.floor(sealed.ciphertext.length / 2) | 1;
    assert.equal(openInPieces(sealed, 'pässword', [1, mid].filter((c) => c < sealed.ciphertext.length)), text, name);
  }
});

test('opening in pieces gives what decrypt_with_password gives, plaintext or failure text', () => {
  const text = documentOf(3 * CAPACITY);
  const sealed = core.encrypt_with_password(text, 'pw');
  const ct = sealed.ciphertext;
  const flip = (s, at) => s.slice(0, at) + (s[at] === '0' ? '1' : '0') + s.slice(at + 1);
  const small = core.encrypt_with_password('ok', 'pw');
  const notUtf8 = sealInPieces([Buffer.from('{"a":"\xe2\x82"}', 'latin1')], 'pw');
  const cases = [
    ['as sealed, cut at odd places', { ...sealed }, 'pw', [1, 3, CAPACITY + 1, 2 * CAPACITY + 3]],
    ['upper case, "\\x" prefixes, one piece larger than the buffer', { ...sealed, ciphertext: '\\x' + ct.toUpperCase(), salt: '\\x' + sealed.salt }, 'pw', [5]],
    ['wrong password', { ...sealed }, 'pW', [7]],
    ['tag flipped', { ...sealed, ciphertext: flip(ct, ct.length - 1) }, 'pw', [ct.length - 33]],
    ['ciphertext flipped', { ...sealed, ciphertext: flip(ct, 10) }, 'pw', [9, 11]],
    ['tag cut off', { ...sealed, ciphertext: ct.slice(0, -32) }, 'pw', [100]],
    ['under 16 bytes', { ...small, ciphertext: small.ciphertext.slice(0, 30) }, 'pw', [15]],
    ['short nonce', { ...sealed, nonce: sealed.nonce.slice(2) }, 'pw', []],
    ['not UTF-8', notUtf8, 'pw', [3]],
  ];
  for (const [name, file, password, cuts] of cases) {
    const atOnce = failure(() => assert.fail(core.decrypt_with_password(file.ciphertext, file.nonce, file.salt, password)));
    const inPieces = failure(() => assert.fail(openInPieces(file, password, cuts)));
    if (name.startsWith('as sealed') || name.startsWith('upper')) {
      assert.equal(openInPieces(file, password, cuts), text, name);
    } else {
      assert.notEqual(atOnce, '(no failure)', name);
    }
    assert.equal(inPieces, atOnce, name);
  }
  assert.equal(failure(() => openInPieces(notUtf8, 'pw', [])), 'invalid utf-8 sequence of 2 bytes from index 6');
});

test('nothing is handed out before the tag verifies, and a finished or failed stream takes no more', () => {
  const sealed = core.encrypt_with_password(documentOf(2 * CAPACITY), 'pw');
  const opener = core.password_opener(sealed.salt, sealed.nonce, 'pw');
  assert.equal(opener.update(sealed.ciphertext.slice(0, -2)), undefined);
  opener.update(sealed.ciphertext.slice(-2));
  assert.ok(opener.finish().every((piece) => piece instanceof Uint8Array));
  assert.equal(failure(() => opener.update('00')), 'unknown stream');
  assert.equal(failure(() => opener.finish()), 'unknown stream');

  const sealer = core.password_sealer('pw');
  sealer.finish();
  assert.equal(failure(() => sealer.update('more')), 'unknown stream');
  assert.equal(failure(() => core.password_opener(sealed.salt, sealed.nonce, 'pw').update(42)), 'expected text');
});

test('streams that are ended, failed or abandoned free their place; memory stays at its fixed size', async () => {
  // A module of its own, untouched by the large one-shot calls of other tests.
  const state = { wasmBinary };
  const fresh = await loadCore(state);
  const before = state.HEAPU8.length;

  // 40 MiB through each direction, in pieces like an export's records.
  const record = documentOf(2 * 1024 * KIB - 3);
  const sealer = fresh.password_sealer('pw');
  const hex = [];
  for (let i = 0; i < 20; i++) hex.push(...sealer.update(record));
  hex.push(Buffer.from(sealer.finish()));
  const ciphertext = ascii(hex);
  hex.length = 0;
  const opener = fresh.password_opener(sealer.salt, sealer.nonce, 'pw');
  for (let at = 0; at < ciphertext.length; at += 4 * 1024 * KIB + 1) opener.update(ciphertext.slice(at, at + 4 * 1024 * KIB + 1));
  const opened = opener.finish();
  assert.equal(opened.reduce((n, p) => n + p.length, 0), 20 * Buffer.byteLength(record));
  assert.equal(Buffer.concat(opened.slice(0, 2)).toString('utf8').slice(0, 40), record.slice(0, 40));
  assert.equal(state.HEAPU8.length, before, 'module memory did not grow');

  // At most four at once; failures and aborts give their place back.
  for (let round = 0; round < 50; round++) {
    const open = [fresh.password_sealer('a'), fresh.password_sealer('b'), fresh.password_opener('', '00'.repeat(12), 'c')];
    const fourth = fresh.password_opener('', '00'.repeat(12), 'd');
    assert.equal(failure(() => fresh.password_sealer('e')), 'too many open streams');
    fourth.update('00'.repeat(16));
    assert.equal(failure(() => fourth.update(42)), 'expected text');
    open[2].update('zz');
    assert.equal(failure(() => open[2].finish()), 'aead::Error');
    open[0].abort();
    open[1].finish();
  }
  assert.equal(failure(() => fresh.password_opener('', '00', 'pw')), 'aead::Error');
  assert.equal(state.HEAPU8.length, before, 'module memory did not grow');
});
