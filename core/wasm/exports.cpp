// The WebAssembly boundary: plain C functions over (pointer, length) arguments.
//
// Each call returns 0 on success and leaves its results as numbered parts that the JavaScript
// wrapper copies out and then releases; on failure it returns 1 and leaves the exact message.
// Exceptions never cross into JavaScript: they are caught here, so a failing call unwinds
// through C++ destructors and leaks nothing.
#include <emscripten.h>

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/freehand.hpp"
#include "ops/keys.hpp"
#include "ops/password.hpp"
#include "ops/password_stream.hpp"
#include "ops/rooms.hpp"
#include "ops/sealing.hpp"
#include "qr/qr_svg.hpp"
#include "text/hex.hpp"

namespace {

using e2e::Bytes;
using e2e::ByteView;

// Output of the most recent call: parts are strings that may hold binary data, numbers carry ids,
// sizes and coordinates, and error holds the message of a failed call. Every call made through run
// clears it first, so it reflects only that call.
struct Results {
    std::vector<std::string> parts;
    std::vector<double> numbers;
    std::string error;
};

Results results;

void clear_results() {
    // Parts can hold secret keys and plaintext, so their bytes are wiped before the strings give
    // up their memory.
    for (auto& part : results.parts) e2e::secure_wipe(part.data(), part.size());
    results.parts.clear();
    results.numbers.clear();
    results.error.clear();
}

// The Bytes overload copies into a string so that all parts share one type for the getters below.
void add(std::string part) { results.parts.push_back(std::move(part)); }
void add(const Bytes& bytes) { results.parts.emplace_back(bytes.begin(), bytes.end()); }
// Appends in a fixed order: ciphertext becomes the next part, then nonce, then salt, so for a
// fresh result they are parts 0, 1 and 2.
void add(e2e::EncryptedOutput&& out) {
    add(std::move(out.ciphertext));
    add(std::move(out.nonce));
    add(std::move(out.salt));
}

std::string_view text(const char* data, std::size_t size) { return {data, size}; }
ByteView bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

template <class F>
int run(F&& operation) {
    // Clearing first means the page never reads parts left over from an earlier call.
    clear_results();
    try {
        operation();
        return 0;
    } catch (const e2e::CoreError& e) {
        results.error = e.what();
    } catch (const std::bad_alloc&) {
        results.error = "out of memory";
    } catch (const std::exception& e) {
        results.error = e.what();
    }
    // Whatever the operation added before it failed is dropped; only the message stays.
    std::string error = std::move(results.error);
    clear_results();
    results.error = std::move(error);
    return 1;
}

// A sealing or opening under a password in pieces. The page writes each piece into `input` and
// reads the result from `output`: two buffers of a fixed size, so that WebAssembly memory does
// not grow with the document (it never shrinks again).
constexpr std::size_t stream_capacity = 256 * 1024;
// Each open stream holds 768 KiB of buffers (256 KiB input plus 512 KiB output), so four streams
// cap that use at 3 MiB.
constexpr std::size_t open_streams_max = 4;

// One of sealer and opener is set, by the begin function that created the stream; update and
// finish choose the path by testing sealer.
struct Stream {
    std::optional<e2e::PasswordSealer> sealer;
    std::optional<e2e::PasswordOpener> opener;
    Bytes input = Bytes(stream_capacity);
    // A sealer writes two hex characters per input byte, so a full 262144-byte piece fills all
    // 524288 bytes here.
    Bytes output = Bytes(2 * stream_capacity);  // the hex of a full input, or the plaintext of one
    Stream() = default;
    // Not copyable: each stream owns its buffers and wipes them once, in the destructor.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
        e2e::secure_wipe(input);
        e2e::secure_wipe(output);
    }
};

// Held through unique_ptr so finish can move a stream out of the map and still own it while it
// completes.
std::map<int, std::unique_ptr<Stream>> streams;
// Ids start at 1 and are never reused, so a stale id from a finished stream finds nothing.
int last_stream = 0;

// Throws for an unknown id; run turns that into an error result.
Stream& stream_of(int id) {
    const auto found = streams.find(id);
    if (found == streams.end()) throw e2e::CoreError("unknown stream");
    return *found->second;
}

// A new stream's id, after `make` has set it up; the number of open ones is bounded, so that a
// page that forgets to finish them cannot make memory grow without end.
template <class F>
void begin_stream(F&& make) {
    if (streams.size() >= open_streams_max) throw e2e::CoreError("too many open streams");
    auto stream = std::make_unique<Stream>();
    make(*stream);
    // The id is taken only after make succeeds, so a failed setup uses up no id and its stream,
    // destroyed on unwinding, never enters the map.
    const int id = ++last_stream;
    streams.emplace(id, std::move(stream));
    // The id goes out as number 0; make may also have added parts, as the sealer does with its
    // salt and nonce hex.
    results.numbers = {static_cast<double>(id)};
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE std::size_t e2e_part_count() { return results.parts.size(); }
// The index must be below e2e_part_count(); the data and size stay valid until the next call that
// clears the results.
EMSCRIPTEN_KEEPALIVE const char* e2e_part_data(std::size_t i) { return results.parts.at(i).data(); }
EMSCRIPTEN_KEEPALIVE std::size_t e2e_part_size(std::size_t i) { return results.parts.at(i).size(); }
EMSCRIPTEN_KEEPALIVE double e2e_number(std::size_t i) { return results.numbers.at(i); }
EMSCRIPTEN_KEEPALIVE const char* e2e_error_data() { return results.error.data(); }
EMSCRIPTEN_KEEPALIVE std::size_t e2e_error_size() { return results.error.size(); }
// Called by the page once the parts are copied out, so secrets do not stay in WebAssembly memory
// until the next call.
EMSCRIPTEN_KEEPALIVE void e2e_release() { clear_results(); }

EMSCRIPTEN_KEEPALIVE int e2e_generate_user_keypair() {
    return run([] {
        e2e::KeyPair pair;
        e2e::generate_user_keypair(pair);
        // Part 0 is the public key, part 1 the secret key.
        add(std::string(pair.public_key.begin(), pair.public_key.end()));
        add(std::string(pair.secret_key.begin(), pair.secret_key.end()));
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_generate_dek() {
    return run([] {
        e2e::SecretBytes dek(e2e::generate_dek());
        // The key is copied into a part; clear_results wipes that copy when the results are
        // released.
        add(dek.get());
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_wrap_dek(const std::uint8_t* dek, std::size_t dek_size, const char* pub,
                                      std::size_t pub_size) {
    return run([&] { add(e2e::wrap_dek(bytes(dek, dek_size), text(pub, pub_size))); });
}

EMSCRIPTEN_KEEPALIVE int e2e_unwrap_dek(const char* wrapped, std::size_t wrapped_size, const char* secret,
                                        std::size_t secret_size) {
    return run([&] {
        e2e::SecretBytes dek(e2e::unwrap_dek(text(wrapped, wrapped_size), text(secret, secret_size)));
        add(dek.get());
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_public_key_of(const char* secret, std::size_t secret_size) {
    return run([&] { add(e2e::public_key_of(text(secret, secret_size))); });
}

EMSCRIPTEN_KEEPALIVE int e2e_encrypt_pin_data(const char* title, std::size_t title_size, const char* note,
                                              std::size_t note_size, double lat, double lng, const char* color,
                                              std::size_t color_size, const std::uint8_t* dek,
                                              std::size_t dek_size) {
    return run([&] {
        add(e2e::encrypt_pin_data(text(title, title_size), text(note, note_size), lat, lng,
                                  text(color, color_size), bytes(dek, dek_size)));
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_decrypt_pin_data(const char* ct, std::size_t ct_size, const char* nonce,
                                              std::size_t nonce_size, const std::uint8_t* dek,
                                              std::size_t dek_size) {
    return run([&] {
        e2e::PinOutput pin = e2e::decrypt_pin_data(text(ct, ct_size), text(nonce, nonce_size), bytes(dek, dek_size));
        add(std::move(pin.title));
        add(std::move(pin.note));
        add(std::move(pin.color));
        // Parts are title, note and color; numbers 0 and 1 are latitude and longitude.
        results.numbers = {pin.lat, pin.lng};
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_encrypt_geojson(const char* data, std::size_t size, const std::uint8_t* dek,
                                             std::size_t dek_size) {
    return run([&] { add(e2e::encrypt_geojson(text(data, size), bytes(dek, dek_size))); });
}

EMSCRIPTEN_KEEPALIVE int e2e_decrypt_geojson(const char* ct, std::size_t ct_size, const char* nonce,
                                             std::size_t nonce_size, const std::uint8_t* dek,
                                             std::size_t dek_size) {
    return run([&] { add(e2e::decrypt_geojson(text(ct, ct_size), text(nonce, nonce_size), bytes(dek, dek_size))); });
}

EMSCRIPTEN_KEEPALIVE int e2e_encrypt_raw_bytes(const std::uint8_t* data, std::size_t size, const std::uint8_t* dek,
                                               std::size_t dek_size) {
    return run([&] { add(e2e::encrypt_raw_bytes(bytes(data, size), bytes(dek, dek_size))); });
}

EMSCRIPTEN_KEEPALIVE int e2e_decrypt_raw_bytes(const char* ct, std::size_t ct_size, const char* nonce,
                                               std::size_t nonce_size, const std::uint8_t* dek,
                                               std::size_t dek_size) {
    return run([&] {
        add(e2e::decrypt_raw_bytes(text(ct, ct_size), text(nonce, nonce_size), bytes(dek, dek_size)));
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_derive_password_key(const char* password, std::size_t password_size,
                                                 const std::uint8_t* salt, std::size_t salt_size) {
    return run([&] {
        e2e::SecretBytes key(e2e::derive_password_key(text(password, password_size), bytes(salt, salt_size)));
        add(key.get());
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_encrypt_with_password(const char* plaintext, std::size_t plaintext_size,
                                                   const char* password, std::size_t password_size) {
    return run([&] {
        add(e2e::encrypt_with_password(text(plaintext, plaintext_size), text(password, password_size)));
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_decrypt_with_password(const char* ct, std::size_t ct_size, const char* nonce,
                                                   std::size_t nonce_size, const char* salt, std::size_t salt_size,
                                                   const char* password, std::size_t password_size) {
    return run([&] {
        add(e2e::decrypt_with_password(text(ct, ct_size), text(nonce, nonce_size), text(salt, salt_size),
                                       text(password, password_size)));
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_password_sealer_begin(const char* password, std::size_t password_size) {
    return run([&] {
        begin_stream([&](Stream& s) {
            s.sealer.emplace(text(password, password_size));
            // Parts 0 and 1 are the salt and nonce hex, which e2e_password_opener_begin later
            // takes to open what this stream seals.
            add(s.sealer->salt_hex());
            add(s.sealer->nonce_hex());
        });
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_password_opener_begin(const char* salt, std::size_t salt_size, const char* nonce,
                                                   std::size_t nonce_size, const char* password,
                                                   std::size_t password_size) {
    return run([&] {
        begin_stream([&](Stream& s) {
            s.opener.emplace(text(salt, salt_size), text(nonce, nonce_size), text(password, password_size));
        });
    });
}

// Where the page writes a piece, how large it may be, and where the result is read.
EMSCRIPTEN_KEEPALIVE std::uint8_t* e2e_stream_input(int id) {
    const auto found = streams.find(id);
    // Returns null instead of throwing, since this getter does not go through run and has no error
    // result.
    return found == streams.end() ? nullptr : found->second->input.data();
}
EMSCRIPTEN_KEEPALIVE std::size_t e2e_stream_capacity() { return stream_capacity; }
EMSCRIPTEN_KEEPALIVE std::uint8_t* e2e_stream_output(int id) {
    const auto found = streams.find(id);
    return found == streams.end() ? nullptr : found->second->output.data();
}

// The first `size` bytes of the input as the next piece; number 0 is the size of the output
// (hex of ciphertext for a sealer, plaintext not yet verified for an opener).
EMSCRIPTEN_KEEPALIVE int e2e_stream_update(int id, std::size_t size) {
    return run([&] {
        Stream& s = stream_of(id);
        // Checked after the id, so an unknown stream reports that first; within the limit, sealer
        // output fills at most 2 * 262144 bytes of the 524288-byte buffer.
        if (size > stream_capacity) throw e2e::CoreError("Invalid Length");
        std::size_t written;
        if (s.sealer) {
            s.sealer->update(bytes(s.input.data(), size), reinterpret_cast<char*>(s.output.data()));
            // Hex output is two characters per input byte, so 1000 bytes in gives 2000 out.
            written = 2 * size;
        } else {
            written = s.opener->update(text(reinterpret_cast<const char*>(s.input.data()), size), s.output.data());
        }
        results.numbers = {static_cast<double>(written)};
    });
}

// Ends the stream either way. A sealer leaves the tag's hex as part 0; an opener that verified
// leaves the last plaintext bytes (none or one) as part 0, and on failure the exact message.
EMSCRIPTEN_KEEPALIVE int e2e_stream_finish(int id) {
    return run([&] {
        const auto found = streams.find(id);
        if (found == streams.end()) throw e2e::CoreError("unknown stream");
        // Taken out of the map before finishing, so the stream is gone and its buffers wiped even
        // when finish throws, as it does when an opener fails to verify.
        std::unique_ptr<Stream> s = std::move(found->second);
        streams.erase(found);
        if (s->sealer) {
            add(s->sealer->finish());
        } else {
            std::uint8_t last[1];
            // The opener's finish writes at most one byte into last and returns how many; that
            // byte is plaintext, so it is wiped once copied into the part.
            const std::size_t n = s->opener->finish(last);
            add(std::string(reinterpret_cast<const char*>(last), n));
            e2e::secure_wipe(last, sizeof last);
        }
    });
}

// Erasing an unknown id does nothing, and the results are left untouched.
EMSCRIPTEN_KEEPALIVE void e2e_stream_abort(int id) { streams.erase(id); }

EMSCRIPTEN_KEEPALIVE int e2e_simplify_freehand(const char* points, std::size_t size, double tolerance) {
    return run([&] { add(e2e::simplify_freehand(text(points, size), tolerance)); });
}

EMSCRIPTEN_KEEPALIVE int e2e_freehand_to_geojson(const char* points, std::size_t size) {
    return run([&] { add(e2e::freehand_to_geojson(text(points, size))); });
}

EMSCRIPTEN_KEEPALIVE int e2e_generate_qr_svg(const char* data, std::size_t size) {
    return run([&] { add(e2e::qr::generate_qr_svg(text(data, size))); });
}

EMSCRIPTEN_KEEPALIVE int e2e_generate_uuid() {
    return run([] { add(e2e::generate_uuid()); });
}

EMSCRIPTEN_KEEPALIVE int e2e_encode_hex(const std::uint8_t* data, std::size_t size) {
    return run([&] { add(e2e::encode_hex(bytes(data, size))); });
}

EMSCRIPTEN_KEEPALIVE int e2e_decode_hex(const char* data, std::size_t size) {
    return run([&] { add(e2e::decode_hex(text(data, size))); });
}

EMSCRIPTEN_KEEPALIVE int e2e_derive_room_keys(const std::uint8_t* secret, std::size_t secret_size,
                                              const char* password, std::size_t password_size) {
    return run([&] {
        e2e::RoomKeys keys = e2e::derive_room_keys(bytes(secret, secret_size), text(password, password_size));
        // Parts are room, token and key, in that order.
        add(std::move(keys.room));
        add(std::move(keys.token));
        add(keys.key.get());
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_seal_with_context(const std::uint8_t* plaintext, std::size_t plaintext_size,
                                               const std::uint8_t* key, std::size_t key_size, const char* context,
                                               std::size_t context_size) {
    return run([&] {
        add(e2e::seal_with_context(bytes(plaintext, plaintext_size), bytes(key, key_size), text(context, context_size)));
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_open_with_context(const char* ct, std::size_t ct_size, const char* nonce,
                                               std::size_t nonce_size, const std::uint8_t* key, std::size_t key_size,
                                               const char* context, std::size_t context_size) {
    return run([&] {
        add(e2e::open_with_context(text(ct, ct_size), text(nonce, nonce_size), bytes(key, key_size),
                                   text(context, context_size)));
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_comparison_code(const char* a, std::size_t a_size, const char* b, std::size_t b_size) {
    return run([&] { add(e2e::comparison_code(text(a, a_size), text(b, b_size))); });
}

}  // extern "C"
