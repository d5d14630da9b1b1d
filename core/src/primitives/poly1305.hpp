// Poly1305 one-time authenticator (RFC 8439).
#pragma once

#include "../bytes.hpp"

namespace e2e {

class Poly1305 {
public:
    explicit Poly1305(const std::uint8_t key[32]) noexcept;
    ~Poly1305();
    // Copying is deleted, so the state built from the key exists in one object only and is never
    // duplicated by value or by assignment.
    Poly1305(const Poly1305&) = delete;
    Poly1305& operator=(const Poly1305&) = delete;
    void update(ByteView data) noexcept;
    void finish(std::uint8_t tag[16]) noexcept;

private:
    std::uint32_t r_[5];
    std::uint32_t h_[5];
    std::uint32_t pad_[4];
    std::uint8_t buffer_[16];
    std::size_t buffered_;
};

}  // namespace e2e
