// The one-line SVG image of a QR symbol.
#pragma once

#include <string>
#include <string_view>

#include "qr_encoder.hpp"

namespace e2e::qr {

std::string render_svg(const Symbol& symbol);

// "" when the data does not fit a version 40 symbol.
std::string generate_qr_svg(std::string_view data);

}  // namespace e2e::qr
