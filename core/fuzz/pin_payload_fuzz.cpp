// Any plaintext either reads as a pin or fails with a positioned message; a pin that reads
// survives being written and read again.
#include <cstdlib>
#include <string>

#include "text/pin_payload.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        e2e::check_utf8(e2e::ByteView(data, size));
    } catch (const e2e::CoreError&) {
        return 0;
    }
    e2e::PinOutput pin;
    try {
        pin = e2e::read_pin_payload(text);
    } catch (const e2e::CoreError& e) {
        if (std::string(e.what()).find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    const std::string again = e2e::write_pin_payload(pin.title, pin.note, pin.lat, pin.lng, pin.color);
    const e2e::PinOutput back = e2e::read_pin_payload(again);
    if (back.title != pin.title || back.note != pin.note || back.color != pin.color) std::abort();
    if (back.lat != pin.lat || back.lng != pin.lng) std::abort();
    return 0;
}
