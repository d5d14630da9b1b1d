// Byte buffers, wiping and the error type shared by the whole crypto core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace e2e {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory with zeros in a way the optimiser may not drop as a dead store.
void secure_wipe(void* data, std::size_t size) noexcept;

inline void secure_wipe(Bytes& bytes) noexcept { secure_wipe(bytes.data(), bytes.size()); }

// A fixed-size secret that is wiped when it goes out of scope.
template <std::size_t N>
struct Secret {
    std::uint8_t bytes[N]{};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { secure_wipe(bytes, N); }
    std::uint8_t* data() noexcept { return bytes; }
    const std::uint8_t* data() const noexcept { return bytes; }
    static constexpr std::size_t size() noexcept { return N; }
};

// A growable secret buffer that is wiped when it goes out of scope.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { secure_wipe(bytes_); }
    Bytes& get() noexcept { return bytes_; }
    const Bytes& get() const noexcept { return bytes_; }

private:
    Bytes bytes_;
};

// Every failure of a core operation carries one of the system's fixed message texts.
class CoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline ByteView as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace e2e
