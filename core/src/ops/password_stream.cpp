#include "password_stream.hpp"

#include <cstring>

#include "keys.hpp"
#include "password.hpp"

namespace e2e {
namespace {

// What one nonce may cover; far beyond any document, but a stream must not wrap its counter.
void check_room(const AeadStream& aead, std::size_t more) {
    if (more > AeadStream::max_payload - aead.size()) throw CoreError("aead::Error");
}

}  // namespace

PasswordSealer::PasswordSealer(std::string_view password) {
    std::uint8_t salt[16];
    std::uint8_t nonce[aead_nonce_size];
    // Drawn in the order encrypt_with_password draws them.
    draw_random(salt, sizeof salt);
    draw_random(nonce, sizeof nonce);
    SecretBytes key(derive_password_key(password, ByteView(salt, sizeof salt)));
    aead_.emplace(key.get().data(), nonce);
    salt_hex_ = encode_hex(ByteView(salt, sizeof salt));
    nonce_hex_ = encode_hex(ByteView(nonce, sizeof nonce));
}

void PasswordSealer::update(ByteView plaintext, char* hex_out) {
    if (!aead_) throw CoreError("aead::Error");
    check_room(*aead_, plaintext.size());
    // Through a small buffer: the ciphertext is only ever wanted as hex.
    for (std::size_t done = 0; done < plaintext.size();) {
        const std::size_t n = std::min(plaintext.size() - done, scratch_.size());
        aead_->seal(plaintext.data() + done, scratch_.data(), n);
        encode_hex_into(ByteView(scratch_.data(), n), hex_out + 2 * done);
        done += n;
    }
}

std::string PasswordSealer::update(ByteView plaintext) {
    std::string hex(2 * plaintext.size(), '\0');
    update(plaintext, hex.data());
    return hex;
}

std::string PasswordSealer::finish() {
    if (!aead_) throw CoreError("aead::Error");
    std::uint8_t tag[aead_tag_size];
    aead_->finish(tag);
    aead_.reset();
    secure_wipe(scratch_.data(), scratch_.size());
    return encode_hex(ByteView(tag, sizeof tag));
}

PasswordOpener::PasswordOpener(std::string_view salt_hex, std::string_view nonce_hex, std::string_view password) {
    const Bytes nonce = decode_hex(nonce_hex);
    if (nonce.size() != aead_nonce_size) throw CoreError("aead::Error");
    SecretBytes key(derive_password_key(password, decode_hex(salt_hex)));
    aead_.emplace(key.get().data(), nonce.data());
}

// `data` (which is `out`) holds `size` newly read bytes; the stream is held_ then them. All but its
// last 16 bytes are ciphertext: they go to `out`, decrypted, and the last 16 are held instead.
std::size_t PasswordOpener::release(std::uint8_t* data, std::size_t size, std::uint8_t* out) {
    const std::size_t total = held_size_ + size;
    if (total <= aead_tag_size) {
        std::memcpy(held_.data() + held_size_, data, size);
        held_size_ = total;
        return 0;
    }
    const std::size_t released = total - aead_tag_size;  // at most size, since held_size_ <= 16
    Secret<16> next;
    if (size >= aead_tag_size) {
        std::memcpy(next.data(), data + size - aead_tag_size, aead_tag_size);
        std::memmove(out + held_size_, data, size - aead_tag_size);
        std::memcpy(out, held_.data(), held_size_);
    } else {
        const std::size_t from_held = aead_tag_size - size;
        std::memcpy(next.data(), held_.data() + held_size_ - from_held, from_held);
        std::memcpy(next.data() + from_held, data, size);
        std::memcpy(out, held_.data(), released);
    }
    std::memcpy(held_.data(), next.data(), aead_tag_size);
    held_size_ = aead_tag_size;
    check_room(*aead_, released);
    aead_->open(out, out, released);
    utf8_.update(ByteView(out, released));
    return released;
}

std::size_t PasswordOpener::update(std::string_view hex, std::uint8_t* out) {
    if (!aead_) throw CoreError("aead::Error");
    return release(out, hex_.update(hex, out), out);
}

std::size_t PasswordOpener::finish(std::uint8_t* out) {
    if (!aead_) throw CoreError("aead::Error");
    // A lone digit at the very end is a chunk of its own, and may be the last plaintext byte.
    const std::size_t released = release(out, hex_.finish(out), out);
    const bool authentic = held_size_ == aead_tag_size && aead_->verify(held_.data());
    aead_.reset();
    if (!authentic) throw CoreError("aead::Error");
    utf8_.finish();
    return released;
}

}  // namespace e2e
