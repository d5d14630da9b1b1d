// Medians of the core's operations in Node, side by side in one run with Node's built-in crypto
// (OpenSSL, the native limit) and the @noble pure-JavaScript libraries. Every row times the
// whole call as the page makes it, hex text included.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { x25519 } from '@noble/curves/ed25519.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { pbkdf2 } from '@noble/hashes/pbkdf2.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';

import loadCore from '../../build/wasm/e2e_core.mjs';

const wasmBinary = fs.readFileSync(new URL('../../build/wasm/e2e_core_impl.wasm', import.meta.url));
const core = await loadCore({ wasmBinary });

function median(fn, { minRuns = 5, minMs = 400 } = {}) {
  for (let i = 0; i < 2; i++) fn();  // warm up
  const times = [];
  const start = performance.now();
  while (times.length < minRuns || performance.now() - start < minMs) {
    const t = performance.now();
    fn();
    times.push(performance.now() - t);
    if (times.length >= 2000) break;
  }
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
}

const info = new TextEncoder().encode('ecies-v1');

const node = {
  seal(data, key) {
    const nonce = crypto.randomBytes(12);
    const c = crypto.createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
    const ct = Buffer.concat([c.update(data), c.final(), c.getAuthTag()]);
    return { ciphertext: ct.toString('hex'), nonce: nonce.toString('hex') };
  },
  open(sealed, key) {
    const ct = Buffer.from(sealed.ciphertext, 'hex');
    const d = crypto.createDecipheriv('chacha20-poly1305', key, Buffer.from(sealed.nonce, 'hex'), { authTagLength: 16 });
    d.setAuthTag(ct.subarray(ct.length - 16));
    return Buffer.concat([d.update(ct.subarray(0, ct.length - 16)), d.final()]);
  },
  wrap(dek, pubHex) {
    const pub = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: Buffer.from(pubHex, 'hex').toString('base64url') }, format: 'jwk' });
    const eph = crypto.generateKeyPairSync('x25519');
    const shared = crypto.diffieHellman({ privateKey: eph.privateKey, publicKey: pub });
    const key = Buffer.from(crypto.hkdfSync('sha256', shared, Buffer.alloc(0), info, 32));
    const nonce = crypto.randomBytes(12);
    const c = crypto.createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
    const body = Buffer.concat([c.update(dek), c.final(), c.getAuthTag()]);
    const e = Buffer.from(eph.publicKey.export({ format: 'jwk' }).x, 'base64url');
    return Buffer.concat([e, nonce, body]).toString('hex');
  },
  unwrap(wrappedHex, secretHex) {
    const w = Buffer.from(wrappedHex, 'hex');
    const d = Buffer.from(secretHex, 'hex');
    const priv = crypto.createPrivateKey({ key: { kty: 'OKP', crv: 'X25519', d: d.toString('base64url'), x: '' }, format: 'jwk' });
    const eph = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: w.subarray(0, 32).toString('base64url') }, format: 'jwk' });
    const key = Buffer.from(crypto.hkdfSync('sha256', crypto.diffieHellman({ privateKey: priv, publicKey: eph }), Buffer.alloc(0), info, 32));
    const dc = crypto.createDecipheriv('chacha20-poly1305', key, w.subarray(32, 44), { authTagLength: 16 });
    dc.setAuthTag(w.subarray(w.length - 16));
    return Buffer.concat([dc.update(w.subarray(44, w.length - 16)), dc.final()]);
  },
  pbkdf2: (password, salt) => crypto.pbkdf2Sync(password, salt, 50000, 32, 'sha256'),
};

const noble = {
  seal(data, key) {
    const nonce = crypto.getRandomValues(new Uint8Array(12));
    return { ciphertext: bytesToHex(chacha20poly1305(key, nonce).encrypt(data)), nonce: bytesToHex(nonce) };
  },
  open: (sealed, key) => chacha20poly1305(key, hexToBytes(sealed.nonce)).decrypt(hexToBytes(sealed.ciphertext)),
  wrap(dek, pubHex) {
    const e = x25519.utils.randomSecretKey();
    const key = hkdf(sha256, x25519.getSharedSecret(e, hexToBytes(pubHex)), undefined, info, 32);
    const nonce = crypto.getRandomValues(new Uint8Array(12));
    const body = chacha20poly1305(key, nonce).encrypt(dek);
    const out = new Uint8Array(44 + body.length);
    out.set(x25519.getPublicKey(e));
    out.set(nonce, 32);
    out.set(body, 44);
    return bytesToHex(out);
  },
  unwrap(wrappedHex, secretHex) {
    const w = hexToBytes(wrappedHex);
    const key = hkdf(sha256, x25519.getSharedSecret(hexToBytes(secretHex), w.subarray(0, 32)), undefined, info, 32);
    return chacha20poly1305(key, w.subarray(32, 44)).decrypt(w.subarray(44));
  },
  pbkdf2: (password, salt) => pbkdf2(sha256, password, salt, { c: 50000, dkLen: 32 }),
};

const dek = core.generate_dek();
const pair = core.generate_user_keypair();
const pubHex = core.encode_hex(pair.public);
const secretHex = core.encode_hex(pair.secret);
const small = crypto.randomBytes(1024);
const large = crypto.randomBytes(10 * 1024 * 1024);
const salt = crypto.randomBytes(16);
const big = { minRuns: 7, minMs: 1500 };

const smallSealed = core.encrypt_raw_bytes(small, dek);
const largeSealed = core.encrypt_raw_bytes(large, dek);
const wrapped = core.wrap_dek(dek, pubHex);

// A wandering 5,000-point stroke, as a pointer would leave it.
let x = -0.09, y = 51.5;
const stroke = [];
for (let i = 0; i < 5000; i++) {
  x += 0.00002 * Math.cos(i / 50) + (Math.random() - 0.5) * 0.000004;
  y += 0.00002 * Math.sin(i / 70) + (Math.random() - 0.5) * 0.000004;
  stroke.push([x, y]);
}
const strokeJson = JSON.stringify(stroke);
const linkPrefix = 'http://127.0.0.1:8765/#join=';
const link = linkPrefix + crypto.randomBytes(450).toString('base64url').slice(0, 600 - linkPrefix.length);

const rows = [
  ['seal 1 KiB', () => core.encrypt_raw_bytes(small, dek), () => node.seal(small, dek), () => noble.seal(small, dek)],
  ['open 1 KiB', () => core.decrypt_raw_bytes(smallSealed.ciphertext, smallSealed.nonce, dek), () => node.open(smallSealed, dek), () => noble.open(smallSealed, dek)],
  ['seal 10 MiB', () => core.encrypt_raw_bytes(large, dek), () => node.seal(large, dek), () => noble.seal(large, dek), big],
  ['open 10 MiB', () => core.decrypt_raw_bytes(largeSealed.ciphertext, largeSealed.nonce, dek), () => node.open(largeSealed, dek), () => noble.open(largeSealed, dek), big],
  ['wrap DEK', () => core.wrap_dek(dek, pubHex), () => node.wrap(dek, pubHex), () => noble.wrap(dek, pubHex)],
  ['unwrap DEK', () => core.unwrap_dek(wrapped, secretHex), () => node.unwrap(wrapped, secretHex), () => noble.unwrap(wrapped, secretHex)],
  ['PBKDF2 50,000', () => core.derive_password_key('correct horse', salt), () => node.pbkdf2('correct horse', salt), () => noble.pbkdf2('correct horse', salt), big],
  ['simplify 5,000 points', () => core.simplify_freehand(strokeJson, 0.00001), null, null],
  [`QR of a ${link.length}-char link`, () => core.generate_qr_svg(link), null, null],
];

const fmt = (ms) => (ms == null ? '—' : ms < 0.01 ? `${(ms * 1000).toFixed(2)} µs` : ms < 1 ? `${(ms * 1000).toFixed(0)} µs` : `${ms.toFixed(2)} ms`);
const ratio = (a, b) => (a == null || b == null ? '—' : `${(a / b).toFixed(2)}×`);
const table = [['operation', 'core (wasm)', 'node (OpenSSL)', 'noble (JS)', 'core ÷ node', 'noble ÷ core']];
for (const [name, ours, nat, js, opts] of rows) {
  const o = median(ours, opts);
  const n = nat ? median(nat, opts) : null;
  const j = js ? median(js, opts) : null;
  table.push([name, fmt(o), fmt(n), fmt(j), ratio(o, n), ratio(j, o)]);
}
const widths = table[0].map((_, c) => Math.max(...table.map((r) => r[c].length)));
for (const [i, r] of table.entries()) {
  console.log(r.map((cell, c) => (c === 0 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join('  '));
  if (i === 0) console.log(widths.map((w) => '-'.repeat(w)).join('  '));
}
console.log('\nmedians of repeated whole calls; "core ÷ node" below 2× and "noble ÷ core" above 1× meet the targets.');
