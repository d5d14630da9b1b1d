// The crypto core for the page: loads the WebAssembly module once and exposes its operations as
// plain synchronous functions. Bytes come in as a Uint8Array or an array of numbers 0-255 and go
// out as fresh Uint8Arrays; every failure is thrown as an Error carrying the core's exact text.
import createCoreModule from './e2e_core_impl.mjs';

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8');

function checkBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (Array.isArray(value)) {
    for (const n of value) {
      if (!Number.isInteger(n) || n < 0 || n > 255) {
        throw new Error('expected bytes: a Uint8Array or an array of numbers 0-255');
      }
    }
    return Uint8Array.from(value);
  }
  throw new Error('expected bytes: a Uint8Array or an array of numbers 0-255');
}

function checkText(value) {
  if (typeof value !== 'string') throw new Error('expected text');
  return value;
}

export default async function loadCore(options = {}) {
  const mod = await createCoreModule(options);
  const heap = () => mod.HEAPU8;

  // Arguments are copied into module memory for one call; secret ones are zeroed before release.
  class Args {
    constructor() { this.blocks = []; }
    alloc(size, secret) {
      const ptr = mod._malloc(Math.max(size, 1));
      if (!ptr) throw new Error('out of memory');
      this.blocks.push({ ptr, size, secret });
      return ptr;
    }
    bytes(value, secret = false) {
      const data = checkBytes(value);
      const ptr = this.alloc(data.length, secret);
      heap().set(data, ptr);
      return [ptr, data.length];
    }
    text(value, secret = false) {
      const s = checkText(value);
      // ASCII (hex text) fits in s.length bytes; anything else is retried with room for UTF-8.
      let capacity = s.length;
      let ptr = this.alloc(capacity, secret);
      let { read, written } = encoder.encodeInto(s, heap().subarray(ptr, ptr + capacity));
      if (read < s.length) {
        capacity = s.length * 3;
        ptr = this.alloc(capacity, secret);
        ({ written } = encoder.encodeInto(s, heap().subarray(ptr, ptr + capacity)));
      }
      return [ptr, written];
    }
    free() {
      for (const { ptr, size, secret } of this.blocks) {
        if (secret) heap().fill(0, ptr, ptr + size);
        mod._free(ptr);
      }
      this.blocks = [];
    }
  }

  const part = (i) => {
    const ptr = mod._e2e_part_data(i);
    return heap().subarray(ptr, ptr + mod._e2e_part_size(i));
  };
  const partBytes = (i) => part(i).slice();
  const partText = (i) => decoder.decode(part(i));

  function call(fn, build, read) {
    const args = new Args();
    try {
      const failed = fn(...build(args));
      if (failed) {
        const ptr = mod._e2e_error_data();
        throw new Error(decoder.decode(heap().subarray(ptr, ptr + mod._e2e_error_size())));
      }
      return read();
    } finally {
      mod._e2e_release();
      args.free();
    }
  }

  const encrypted = () => ({ ciphertext: partText(0), nonce: partText(1), salt: partText(2) });

  // ---- sealing and opening under a password in pieces ----
  // Each piece goes through the stream's fixed buffers (a text in slices that fit), so module
  // memory stays the same whatever the document's size. A failure ends the stream.
  const capacity = mod._e2e_stream_capacity();

  function streamStep(args, fn, read) {
    try {
      return call(fn, () => args, read);
    } catch (error) {
      mod._e2e_stream_abort(args[0]);
      throw error;
    }
  }

  // Feeds `piece` (text as UTF-8, or bytes) slice by slice; `take` gets each slice's output.
  function feed(id, piece, take) {
    const input = () => mod._e2e_stream_input(id);
    const step = (size) => {
      const written = streamStep([id, size], mod._e2e_stream_update, () => mod._e2e_number(0));
      const out = mod._e2e_stream_output(id);
      take(heap().slice(out, out + written));
      heap().fill(0, out, out + written);
      heap().fill(0, input(), input() + size);
    };
    if (typeof piece === 'string') {
      for (let done = 0; done < piece.length;) {
        const at = input();
        if (!at) throw new Error('unknown stream');
        // At most a buffer's worth of characters per call: the engine may copy the whole text it
        // is given on every call (in Chromium that made a 16 MiB piece take seconds). encodeInto
        // stops before a character that does not fit whole, so no code point is cut; a slice that
        // ends inside a surrogate pair never reaches that half, as the characters before it fill
        // all but at most one byte of the buffer.
        const end = Math.min(piece.length, done + capacity);
        const { read, written } = encoder.encodeInto(piece.slice(done, end), heap().subarray(at, at + capacity));
        step(written);
        done += read;
      }
      return;
    }
    const data = checkBytes(piece);
    for (let done = 0; done < data.length; done += capacity) {
      const at = input();
      if (!at) throw new Error('unknown stream');
      const slice = data.subarray(done, done + capacity);
      heap().set(slice, at);
      step(slice.length);
    }
  }

  function passwordSealer(password) {
    const { id, salt, nonce } = call(mod._e2e_password_sealer_begin, (a) => [...a.text(password, true)], () => ({
      id: mod._e2e_number(0),
      salt: partText(0),
      nonce: partText(1),
    }));
    let open = true;
    const check = () => {
      if (!open) throw new Error('unknown stream');
    };
    return Object.freeze({
      salt,
      nonce,
      update(piece) {
        check();
        const out = [];
        try {
          feed(id, piece, (hex) => out.push(hex));
        } catch (error) {
          open = false;
          throw error;
        }
        return out;
      },
      finish() {
        check();
        open = false;
        return streamStep([id], mod._e2e_stream_finish, () => partText(0));
      },
      abort() {
        if (open) mod._e2e_stream_abort(id);
        open = false;
      },
    });
  }

  // The plaintext is held here, never handed out, until finish has verified the tag over the
  // whole ciphertext; on any failure it is zeroed and dropped.
  function passwordOpener(salt, nonce, password) {
    const id = call(mod._e2e_password_opener_begin,
      (a) => [...a.text(salt), ...a.text(nonce), ...a.text(password, true)], () => mod._e2e_number(0));
    let held = [];
    let open = true;
    const drop = () => {
      for (const piece of held) piece.fill(0);
      held = [];
    };
    const end = () => {
      if (open) mod._e2e_stream_abort(id);
      open = false;
      drop();
    };
    return Object.freeze({
      update(hexText) {
        if (!open) throw new Error('unknown stream');
        try {
          feed(id, checkText(hexText), (plain) => {
            if (plain.length > 0) held.push(plain);
          });
        } catch (error) {
          end();
          throw error;
        }
      },
      finish() {
        if (!open) throw new Error('unknown stream');
        open = false;
        try {
          const last = streamStep([id], mod._e2e_stream_finish, () => partBytes(0));
          if (last.length > 0) held.push(last);
        } catch (error) {
          drop();
          throw error;
        }
        const verified = held;
        held = [];
        return verified;
      },
      abort: end,
    });
  }

  return Object.freeze({
    generate_user_keypair: () =>
      call(mod._e2e_generate_user_keypair, () => [], () => ({
        public: Array.from(part(0)),
        secret: Array.from(part(1)),
      })),
    generate_dek: () => call(mod._e2e_generate_dek, () => [], () => partBytes(0)),
    wrap_dek: (dek, publicKey) =>
      call(mod._e2e_wrap_dek, (a) => [...a.bytes(dek, true), ...a.text(publicKey)], () => partText(0)),
    unwrap_dek: (wrapped, secretKey) =>
      call(mod._e2e_unwrap_dek, (a) => [...a.text(wrapped), ...a.text(secretKey, true)], () => partBytes(0)),
    public_key_of: (secretKey) =>
      call(mod._e2e_public_key_of, (a) => [...a.text(secretKey, true)], () => partText(0)),
    encrypt_pin_data: (title, note, lat, lng, color, dek) =>
      call(mod._e2e_encrypt_pin_data,
        (a) => [...a.text(title), ...a.text(note), Number(lat), Number(lng), ...a.text(color), ...a.bytes(dek, true)],
        encrypted),
    decrypt_pin_data: (ciphertext, nonce, dek) =>
      call(mod._e2e_decrypt_pin_data,
        (a) => [...a.text(ciphertext), ...a.text(nonce), ...a.bytes(dek, true)],
        () => ({
          title: partText(0),
          note: partText(1),
          lat: mod._e2e_number(0),
          lng: mod._e2e_number(1),
          color: partText(2),
        })),
    encrypt_geojson: (text, dek) =>
      call(mod._e2e_encrypt_geojson, (a) => [...a.text(text), ...a.bytes(dek, true)], encrypted),
    decrypt_geojson: (ciphertext, nonce, dek) =>
      call(mod._e2e_decrypt_geojson,
        (a) => [...a.text(ciphertext), ...a.text(nonce), ...a.bytes(dek, true)], () => partText(0)),
    encrypt_raw_bytes: (bytes, dek) =>
      call(mod._e2e_encrypt_raw_bytes, (a) => [...a.bytes(bytes), ...a.bytes(dek, true)], encrypted),
    decrypt_raw_bytes: (ciphertext, nonce, dek) =>
      call(mod._e2e_decrypt_raw_bytes,
        (a) => [...a.text(ciphertext), ...a.text(nonce), ...a.bytes(dek, true)], () => partBytes(0)),
    derive_password_key: (password, salt) =>
      call(mod._e2e_derive_password_key, (a) => [...a.text(password, true), ...a.bytes(salt)], () => partBytes(0)),
    encrypt_with_password: (plaintext, password) =>
      call(mod._e2e_encrypt_with_password, (a) => [...a.text(plaintext), ...a.text(password, true)], encrypted),
    decrypt_with_password: (ciphertext, nonce, salt, password) =>
      call(mod._e2e_decrypt_with_password,
        (a) => [...a.text(ciphertext), ...a.text(nonce), ...a.text(salt), ...a.text(password, true)],
        () => partText(0)),
    password_sealer: passwordSealer,
    password_opener: passwordOpener,
    simplify_freehand: (points, tolerance) =>
      call(mod._e2e_simplify_freehand, (a) => [...a.text(points), Number(tolerance)], () => partText(0)),
    freehand_to_geojson: (points) =>
      call(mod._e2e_freehand_to_geojson, (a) => [...a.text(points)], () => partText(0)),
    derive_room_keys: (secret, password) =>
      call(mod._e2e_derive_room_keys, (a) => [...a.bytes(secret, true), ...a.text(password, true)], () => ({
        room: partText(0),
        token: partText(1),
        key: partBytes(2),
      })),
    seal_with_context: (plaintext, key, context) =>
      call(mod._e2e_seal_with_context,
        (a) => [...a.bytes(encoder.encode(checkText(plaintext))), ...a.bytes(key, true), ...a.text(context)], encrypted),
    open_with_context: (ciphertext, nonce, key, context) =>
      call(mod._e2e_open_with_context,
        (a) => [...a.text(ciphertext), ...a.text(nonce), ...a.bytes(key, true), ...a.text(context)], () => partText(0)),
    comparison_code: (a, b) => call(mod._e2e_comparison_code, (x) => [...x.text(a), ...x.text(b)], () => partText(0)),
    generate_qr_svg: (data) => call(mod._e2e_generate_qr_svg, (a) => [...a.text(data)], () => partText(0)),
    generate_uuid: () => call(mod._e2e_generate_uuid, () => [], () => partText(0)),
    encode_hex: (bytes) => call(mod._e2e_encode_hex, (a) => [...a.bytes(bytes, true)], () => partText(0)),
    decode_hex: (text) => call(mod._e2e_decode_hex, (a) => [...a.text(text, true)], () => partBytes(0)),
  });
}
