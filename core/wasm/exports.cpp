// The WebAssembly boundary: plain C functions over (pointer, length) arguments.
//
// Each call returns 0 on success and leaves its results as numbered parts that the JavaScript
// wrapper copies out and then releases; on failure it returns 1 and leaves the exact message.
// Exceptions never cross into JavaScript: they are caught here, so a failing call unwinds
// through C++ destructors and leaks nothing.
#include <emscripten.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/freehand.hpp"
#include "ops/keys.hpp"
#include "ops/password.hpp"
#include "ops/rooms.hpp"
#include "ops/sealing.hpp"
#include "qr/qr_svg.hpp"
#include "text/hex.hpp"

namespace {

using e2e::Bytes;
using e2e::ByteView;

struct Results {
    std::vector<std::string> parts;
    std::vector<double> numbers;
    std::string error;
};

Results results;

void clear_results() {
    for (auto& part : results.parts) e2e::secure_wipe(part.data(), part.size());
    results.parts.clear();
    results.numbers.clear();
    results.error.clear();
}

void add(std::string part) { results.parts.push_back(std::move(part)); }
void add(const Bytes& bytes) { results.parts.emplace_back(bytes.begin(), bytes.end()); }
void add(e2e::EncryptedOutput&& out) {
    add(std::move(out.ciphertext));
    add(std::move(out.nonce));
    add(std::move(out.salt));
}

std::string_view text(const char* data, std::size_t size) { return {data, size}; }
ByteView bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

template <class F>
int run(F&& operation) {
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

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE std::size_t e2e_part_count() { return results.parts.size(); }
EMSCRIPTEN_KEEPALIVE const char* e2e_part_data(std::size_t i) { return results.parts.at(i).data(); }
EMSCRIPTEN_KEEPALIVE std::size_t e2e_part_size(std::size_t i) { return results.parts.at(i).size(); }
EMSCRIPTEN_KEEPALIVE double e2e_number(std::size_t i) { return results.numbers.at(i); }
EMSCRIPTEN_KEEPALIVE const char* e2e_error_data() { return results.error.data(); }
EMSCRIPTEN_KEEPALIVE std::size_t e2e_error_size() { return results.error.size(); }
EMSCRIPTEN_KEEPALIVE void e2e_release() { clear_results(); }

EMSCRIPTEN_KEEPALIVE int e2e_generate_user_keypair() {
    return run([] {
        e2e::KeyPair pair;
        e2e::generate_user_keypair(pair);
        add(std::string(pair.public_key.begin(), pair.public_key.end()));
        add(std::string(pair.secret_key.begin(), pair.secret_key.end()));
    });
}

EMSCRIPTEN_KEEPALIVE int e2e_generate_dek() {
    return run([] {
        e2e::SecretBytes dek(e2e::generate_dek());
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
