// The lenient hex reader never fails, never yields more than one byte per chunk,
// and reads back whatever the writer wrote.
#include <cstdlib>
#include <string_view>

#include "text/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const e2e::Bytes bytes = e2e::decode_hex(text);
    if (bytes.size() > (size + 1) / 2) std::abort();
    if (e2e::decode_hex(e2e::encode_hex(bytes)) != bytes) std::abort();
    return 0;
}
