#include "qr/qr_svg.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace e2e::qr {
namespace {

void append_int(std::string& out, int value) {
    char buf[12];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

}  // namespace

std::string render_svg(const Symbol& symbol) {
    const int n = symbol.size;
    // About 200 units across with the quiet zone a reader would add, on a whole-unit grid.
    const int m = std::max(1, (200 + n + 8 - 1) / (n + 8));
    const int w = n * m;

    std::size_t dark = 0;
    for (std::uint8_t d : symbol.dark) dark += d;
    const auto digits = [](int v) {
        char buf[12];
        return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
    };
    // A subpath is six letters, four coordinates of at most digits(w) and two sides.
    const std::size_t per_module = 6 + 4 * digits(w) + 2 * digits(m);
    std::string out;
    out.reserve(320 + dark * per_module);

    out.append(R"(<?xml version="1.0" standalone="yes"?>)");
    out.append(R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")");
    append_int(out, w);
    out.append(R"(" height=")");
    append_int(out, w);
    out.append(R"(" viewBox="0 0 )");
    append_int(out, w);
    out.push_back(' ');
    append_int(out, w);
    out.append(R"(" shape-rendering="crispEdges">)");
    out.append(R"(<rect x="0" y="0" width=")");
    append_int(out, w);
    out.append(R"(" height=")");
    append_int(out, w);
    out.append(R"(" fill="#fff"/>)");
    out.append(R"(<path fill="#000" d=")");

    // Each subpath is "M" x " " y "h" m "v" m "H" x "V" y: per row only x changes, so the
    // column coordinates and the two row-dependent pieces are formatted once.
    std::vector<std::string> xs(static_cast<std::size_t>(n));
    for (int x = 0; x < n; ++x) {
        append_int(xs[x], x * m);
    }
    std::string middle, tail;
    for (int y = 0; y < n; ++y) {
        middle.assign(1, ' ');
        append_int(middle, y * m);
        middle.push_back('h');
        append_int(middle, m);
        middle.push_back('v');
        append_int(middle, m);
        middle.push_back('H');
        tail.assign(1, 'V');
        append_int(tail, y * m);
        for (int x = 0; x < n; ++x) {
            if (!symbol.at(x, y)) continue;
            out.push_back('M');
            out.append(xs[x]);
            out.append(middle);
            out.append(xs[x]);
            out.append(tail);
        }
    }
    out.append(R"("/></svg>)");
    return out;
}

std::string generate_qr_svg(std::string_view data) {
    const auto symbol = encode(as_bytes(data));
    return symbol ? render_svg(*symbol) : std::string();
}

}  // namespace e2e::qr
