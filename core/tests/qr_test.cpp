// QR encoder and SVG: symbols are read back with zbar, the SVG through rsvg-convert and zbarimg.
#include <gtest/gtest.h>
#include <zbar.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qr/qr_encoder.hpp"
#include "qr/qr_matrix.hpp"
#include "qr/qr_segments.hpp"
#include "qr/qr_svg.hpp"
#include "qr/qr_tables.hpp"

namespace {

using e2e::as_bytes;
using e2e::qr::encode;
using e2e::qr::generate_qr_svg;
using e2e::qr::render_svg;
using e2e::qr::Symbol;
namespace detail = e2e::qr::detail;
using detail::Mode;

// Renders the symbol at 3 pixels per module with a 4-module quiet zone and reads it with zbar,
// with binary output so the payload comes back as the raw bytes (no charset guessing).
std::optional<std::string> zbar_decode(const Symbol& symbol, const std::vector<std::uint8_t>* dark = nullptr) {
    constexpr int kScale = 3, kQuiet = 4;
    const int dim = (symbol.size + 2 * kQuiet) * kScale;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(dim) * dim, 0xFF);
    const auto& modules = dark ? *dark : symbol.dark;
    for (int y = 0; y < symbol.size; ++y)
        for (int x = 0; x < symbol.size; ++x)
            if (modules[static_cast<std::size_t>(y) * symbol.size + x])
                for (int dy = 0; dy < kScale; ++dy)
                    for (int dx = 0; dx < kScale; ++dx)
                        pixels[static_cast<std::size_t>((y + kQuiet) * kScale + dy) * dim + (x + kQuiet) * kScale + dx] = 0;

    std::unique_ptr<zbar::zbar_image_scanner_t, decltype(&zbar::zbar_image_scanner_destroy)> scanner(
        zbar::zbar_image_scanner_create(), zbar::zbar_image_scanner_destroy);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
    std::unique_ptr<zbar::zbar_image_t, decltype(&zbar::zbar_image_destroy)> image(zbar::zbar_image_create(),
                                                                                    zbar::zbar_image_destroy);
    zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image.get(), dim, dim);
    zbar::zbar_image_set_data(image.get(), pixels.data(), pixels.size(), nullptr);
    if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0) return std::nullopt;
    const zbar::zbar_symbol_t* found = zbar::zbar_image_first_symbol(image.get());
    if (!found || zbar::zbar_symbol_get_type(found) != zbar::ZBAR_QRCODE) return std::nullopt;
    return std::string(zbar::zbar_symbol_get_data(found), zbar::zbar_symbol_get_data_length(found));
}

std::string letters(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    while (s.size() < n) s.append(unit);
    s.resize(n);
    return s;
}

int version_of(const std::string& data) {
    const auto symbol = encode(as_bytes(data));
    return symbol ? symbol->version : 0;
}

// Level-L byte-mode capacities, versions 1 to 40, as the standard's capacity table gives them.
constexpr std::array<int, 40> kByteCapacity = {
    17,   32,   53,   78,   106,  134,  154,  192,  230,  271,  321,  367,  425,  458,
    520,  586,  644,  718,  792,  858,  929,  1003, 1091, 1171, 1273, 1367, 1465, 1528,
    1628, 1732, 1840, 1952, 2068, 2188, 2303, 2431, 2563, 2699, 2809, 2953};

// Each version is reached by byte data filling it exactly, one more byte needs the next version,
// and zbar reads the symbol back: this exercises every version's block table, alignment
// positions and (from 7 on) version information.
TEST(QrEncoder, EveryVersionAtFullByteCapacityDecodes) {
    EXPECT_EQ(detail::data_capacity_bits(1), 152);
    EXPECT_EQ(detail::data_capacity_bits(9), 1856);
    EXPECT_EQ(detail::data_capacity_bits(26), 10960);
    EXPECT_EQ(detail::data_capacity_bits(40), 23648);
    for (int v = 1; v <= 40; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        const std::string data = letters(kByteCapacity[v - 1], v);
        const auto symbol = encode(as_bytes(data));
        ASSERT_TRUE(symbol);
        EXPECT_EQ(symbol->version, v);
        EXPECT_EQ(symbol->size, 17 + 4 * v);
        EXPECT_EQ(zbar_decode(*symbol), data);
        EXPECT_EQ(version_of(data + "x"), v < 40 ? v + 1 : 0);
    }
}

struct RoundTrip {
    const char* name;
    std::string data;
    std::vector<Mode> modes;  // the segment modes chosen for version 1-9 widths
};

std::string all_byte_values() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// Shift JIS: 日本語の地図 (kanji and hiragana), two bytes each.
const std::string kShiftJis = "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x92\x6E\x90\x7D";

TEST(QrEncoder, ModesRoundTripThroughZbar) {
    const std::vector<RoundTrip> cases = {
        {"digits", repeat("31415926535897932384626433832795", 500), {Mode::Numeric}},
        {"uppercase alphanumeric", repeat("HTTPS://ROAMLET.EXAMPLE/PAIR $%*+-./:", 300), {Mode::Alphanumeric}},
        {"utf-8 text", "Grüße aus Köln — café, naïve, Ελλάδα, Москва", {Mode::Byte}},
        {"every byte value", all_byte_values(), {}},
        {"shift jis kanji", repeat(kShiftJis, 120), {Mode::Kanji}},
        // UTF-8 Japanese is full of byte pairs in the Kanji ranges; decoders would read them as
        // Shift JIS, so UTF-8 text stays in byte mode.
        {"utf-8 japanese", "日本語の地図 — 東京駅", {Mode::Byte}},
        {"mixed", "roamlet://pair?id=" + repeat("0123456789", 40) + "&KEY=" + repeat("ABCDEFGHIJ", 10) + "&n=x",
         {Mode::Byte, Mode::Numeric, Mode::Byte, Mode::Alphanumeric, Mode::Byte}},
        {"kanji then digits", kShiftJis + "2024" + repeat("0", 30) + kShiftJis,
         {Mode::Kanji, Mode::Numeric, Mode::Kanji}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.modes.empty()) {
            const auto seg = detail::segment_optimally(as_bytes(c.data), 1);
            std::vector<Mode> modes;
            for (const auto& s : seg.segments) modes.push_back(s.mode);
            EXPECT_EQ(modes, c.modes);
        }
        const auto symbol = encode(as_bytes(c.data));
        ASSERT_TRUE(symbol);
        EXPECT_EQ(zbar_decode(*symbol), c.data);
    }
}

// Kanji mode takes exactly the Shift JIS double-byte ranges 0x8140-0x9FFC and 0xE040-0xEBBF
// (trail bytes 0x40-0xFC but 0x7F); the range ends survive the 13-bit packing.
TEST(QrEncoder, KanjiRangeEdges) {
    const struct {
        std::uint8_t first, second;
        bool kanji;
    } pairs[] = {
        {0x81, 0x40, true},  {0x9F, 0xFC, true},  {0xE0, 0x40, true},  {0xEB, 0xBF, true},  {0x88, 0x9F, true},
        {0x81, 0x3F, false}, {0x81, 0x7F, false}, {0x81, 0xFD, false}, {0x80, 0x40, false}, {0xA0, 0x40, false},
        {0xDF, 0xFC, false}, {0xEB, 0xC0, false}, {0xEC, 0x40, false}, {0x41, 0x81, false},
    };
    for (const auto& p : pairs) EXPECT_EQ(detail::is_kanji_pair(p.first, p.second), p.kanji) << int(p.first) << " " << int(p.second);

    const std::string edges = repeat("\x81\x40\x9F\xFC\xE0\x40\xEB\xBF", 64);
    const auto seg = detail::segment_optimally(as_bytes(edges), 1);
    ASSERT_EQ(seg.segments.size(), 1u);
    EXPECT_EQ(seg.segments[0].mode, Mode::Kanji);
    EXPECT_EQ(zbar_decode(*encode(as_bytes(edges))), edges);
}

// Exact bits of one segment, for an independent optimum over all partitions into segments.
std::optional<std::size_t> segment_bits(const std::string& d, std::size_t i, std::size_t j, Mode mode, int version) {
    const std::size_t len = j - i;
    const auto is_alnum = [](char c) {
        return std::string_view("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:").find(c) != std::string_view::npos;
    };
    std::size_t data_bits = 0;
    switch (mode) {
        case Mode::Numeric:
            for (std::size_t k = i; k < j; ++k)
                if (d[k] < '0' || d[k] > '9') return std::nullopt;
            data_bits = 10 * (len / 3) + (len % 3 == 0 ? 0 : len % 3 == 1 ? 4 : 7);
            break;
        case Mode::Alphanumeric:
            for (std::size_t k = i; k < j; ++k)
                if (!is_alnum(d[k])) return std::nullopt;
            data_bits = 11 * (len / 2) + 6 * (len % 2);
            break;
        case Mode::Byte:
            data_bits = 8 * len;
            break;
        case Mode::Kanji:
            if (len % 2) return std::nullopt;
            for (std::size_t k = i; k < j; k += 2)
                if (!detail::is_kanji_pair(d[k], d[k + 1])) return std::nullopt;
            data_bits = 13 * (len / 2);
            break;
    }
    return 4 + detail::char_count_bits(mode, version) + data_bits;
}

// The segmentation's bit count is the minimum over every partition (checked by a quadratic
// search over segment boundaries), and its segments cover the data with modes that hold them.
TEST(QrEncoder, SegmentationIsOptimal) {
    const std::vector<std::string> pieces = {"0", "7", "12", "A", "Z:", " ", "a", "é", "\x93\xFA", "\x82\xCC", "-"};
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        std::string data;
        const int count = 1 + static_cast<int>(rng() % 30);
        for (int k = 0; k < count; ++k) data += pieces[rng() % pieces.size()];
        for (int version : {1, 10, 27}) {
            SCOPED_TRACE(data + " @ version " + std::to_string(version));
            const std::size_t n = data.size();
            std::vector<std::size_t> best(n + 1, SIZE_MAX);
            best[0] = 0;
            for (std::size_t j = 1; j <= n; ++j)
                for (std::size_t i = 0; i < j; ++i)
                    for (Mode m : {Mode::Numeric, Mode::Alphanumeric, Mode::Byte, Mode::Kanji})
                        if (best[i] != SIZE_MAX)
                            if (const auto bits = segment_bits(data, i, j, m, version))
                                best[j] = std::min(best[j], best[i] + *bits);

            const auto seg = detail::segment_optimally(as_bytes(data), version);
            EXPECT_EQ(seg.bits, best[n]);
            std::size_t pos = 0, total = 0;
            for (const auto& s : seg.segments) {
                ASSERT_EQ(s.begin, pos);
                const auto bits = segment_bits(data, s.begin, s.begin + s.length, s.mode, version);
                ASSERT_TRUE(bits);
                total += *bits;
                pos += s.length;
            }
            EXPECT_EQ(pos, n);
            EXPECT_EQ(total, seg.bits);
        }
    }
}

TEST(QrEncoder, SmallestVersionThatFits) {
    const struct {
        std::string data;
        int version;  // 0: does not fit
    } cases[] = {
        {"", 1},
        {letters(17), 1},
        {letters(18), 2},
        {repeat("1234567890", 41), 1},
        {repeat("1234567890", 42), 2},
        {repeat("ROAMLET:/", 25), 1},
        {repeat("ROAMLET:/", 26), 2},
        {repeat(kShiftJis, 20), 1},  // 10 kanji
        {repeat(kShiftJis, 22), 2},
        {letters(2953), 40},
        {letters(2954), 0},
        {letters(3000), 0},
        {repeat("9", 7089), 40},
        {repeat("9", 7090), 0},
        {repeat("Z", 4296), 40},
        {repeat("Z", 4297), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.size());
        EXPECT_EQ(version_of(c.data), c.version);
        EXPECT_EQ(generate_qr_svg(c.data).empty(), c.version == 0);
    }
}

TEST(QrSvg, EmptyTextIsVersionOneImage) {
    const std::string svg = generate_qr_svg("");
    EXPECT_NE(svg.find(R"(width="147" height="147" viewBox="0 0 147 147")"), std::string::npos);
    EXPECT_EQ(zbar_decode(*encode({})), "");
}

// The SVG draws exactly the symbol's dark modules, each as one m x m square on the m grid.
TEST(QrSvg, PathDrawsEachDarkModule) {
    const struct {
        std::string data;
        int version, m;
    } cases[] = {{"roamlet", 1, 7}, {letters(271), 10, 4}, {letters(2953), 40, 2}};
    for (const auto& c : cases) {
        const auto symbol = encode(as_bytes(c.data));
        ASSERT_TRUE(symbol);
        ASSERT_EQ(symbol->version, c.version);
        const std::string svg = render_svg(*symbol);
        EXPECT_EQ(svg, generate_qr_svg(c.data));
        const std::string w = std::to_string(symbol->size * c.m);
        const std::string head = R"(<?xml version="1.0" standalone="yes"?>)"
                                 R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + w +
                                 R"(" height=")" + w + R"(" viewBox="0 0 )" + w + " " + w +
                                 R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")" + w +
                                 R"(" height=")" + w + R"(" fill="#fff"/><path fill="#000" d=")";
        ASSERT_EQ(svg.substr(0, head.size()), head);
        const std::string tail = R"("/></svg>)";
        ASSERT_EQ(svg.substr(svg.size() - tail.size()), tail);
        EXPECT_EQ(svg.find('\n'), std::string::npos);

        const std::string d = svg.substr(head.size(), svg.size() - head.size() - tail.size());
        // Reads "M{x} {y}h{m}v{m}H{x}V{y}" subpaths back, strictly: a letter then digits each time.
        std::size_t at = 0;
        auto field = [&](char letter) {
            if (at >= d.size() || d[at] != letter) return -1;
            const std::size_t start = ++at;
            while (at < d.size() && d[at] >= '0' && d[at] <= '9') ++at;
            return at == start ? -1 : std::stoi(d.substr(start, at - start));
        };
        std::vector<std::uint8_t> drawn(symbol->dark.size(), 0);
        long previous = -1;  // rows top to bottom, left to right within a row
        while (at < d.size()) {
            const int x = field('M'), y = field(' '), h = field('h'), v = field('v'), x2 = field('H'), y2 = field('V');
            ASSERT_TRUE(x >= 0 && y >= 0) << "at " << at;
            ASSERT_EQ(h, c.m);
            ASSERT_EQ(v, c.m);
            ASSERT_EQ(x2, x);
            ASSERT_EQ(y2, y);
            ASSERT_EQ(x % c.m, 0);
            ASSERT_EQ(y % c.m, 0);
            const std::size_t index = static_cast<std::size_t>(y / c.m) * symbol->size + x / c.m;
            ASSERT_LT(x / c.m, symbol->size);
            ASSERT_LT(index, drawn.size());
            ASSERT_GT(static_cast<long>(index), previous);
            previous = static_cast<long>(index);
            drawn[index] = 1;
        }
        EXPECT_EQ(drawn, symbol->dark);
    }
}

// A whole-symbol fixture of known score: all light but for the modules of row 10 listed.
int penalty_of_row(std::initializer_list<int> dark_columns) {
    Symbol s{1, 21, 0, std::vector<std::uint8_t>(21 * 21, 0)};
    for (int x : dark_columns) s.dark[10 * 21 + x] = 1;
    return detail::penalty_score(s);
}

TEST(QrEncoder, PenaltyRules) {
    // All light: 42 lines of one run of 21 (3 + 16 each), 400 2x2 blocks, 0% dark (10 * 10).
    EXPECT_EQ(penalty_of_row({}), 42 * 19 + 400 * 3 + 100);
    // 1011101 mid-row, light on both sides: one N3 hit; row runs of 7 light either side (5 each);
    // columns with a dark module split in two runs of 10 (8 each); 16 fewer 2x2 blocks; 5/441 dark.
    EXPECT_EQ(penalty_of_row({7, 9, 10, 11, 13}), 20 * 19 + 10 + 40 + 5 * 16 + 16 * 19 + 384 * 3 + 90);
    // At the left edge followed by a dark module: the quiet zone is the light side.
    EXPECT_EQ(penalty_of_row({0, 2, 3, 4, 6, 7}), 20 * 19 + 11 + 40 + 6 * 16 + 15 * 19 + 384 * 3 + 90);
    // Checkerboard: no runs, blocks or finder-like patterns, half dark.
    Symbol checker{1, 21, 0, std::vector<std::uint8_t>(21 * 21)};
    for (int i = 0; i < 21 * 21; ++i) checker.dark[i] = (i / 21 + i % 21) % 2;
    EXPECT_EQ(detail::penalty_score(checker), 0);
}

// The chosen mask has the lowest penalty of the eight (the lower number on a tie), and every
// mask gives a symbol zbar reads.
TEST(QrEncoder, MaskWithLowestPenaltyIsChosen) {
    for (const std::string& data : {std::string(""), std::string("HELLO WORLD"), letters(100), letters(600, 3)}) {
        SCOPED_TRACE(data.size());
        const auto chosen = encode(as_bytes(data));
        ASSERT_TRUE(chosen);
        int best_mask = -1, best = 0;
        for (int mask = 0; mask < 8; ++mask) {
            const auto forced = detail::encode_with_mask(as_bytes(data), mask);
            ASSERT_TRUE(forced);
            EXPECT_EQ(forced->mask, mask);
            EXPECT_EQ(zbar_decode(*forced), data) << "mask " << mask;
            const int penalty = detail::penalty_score(*forced);
            if (best_mask < 0 || penalty < best) best_mask = mask, best = penalty;
        }
        EXPECT_EQ(chosen->mask, best_mask);
        EXPECT_EQ(chosen->dark, detail::encode_with_mask(as_bytes(data), best_mask)->dark);
    }
}

TEST(QrEncoder, FormatAndVersionInformation) {
    // Level L, masks 0-7, and versions 7, 8, 40, as the standard's tables list them.
    const std::uint32_t format[8] = {0x77C4, 0x72F3, 0x7DAA, 0x789D, 0x662F, 0x6318, 0x6C41, 0x6976};
    for (int mask = 0; mask < 8; ++mask) EXPECT_EQ(detail::format_bits(mask), format[mask]) << mask;
    EXPECT_EQ(detail::version_bits(7), 0x07C94u);
    EXPECT_EQ(detail::version_bits(8), 0x085BCu);
    EXPECT_EQ(detail::version_bits(40), 0x28C69u);

    // Each copy of the format information is readable alone: zbar still decodes with the other
    // copy blanked. All light is at least 5 bit errors from every format codeword (the 0x5412
    // mask sees to that), more than a reader corrects, so the blanked copy cannot be used.
    const std::string data = letters(200);
    const auto symbol = encode(as_bytes(data));
    ASSERT_TRUE(symbol);
    const int n = symbol->size;
    std::vector<std::pair<int, int>> first, second;
    for (int i = 0; i <= 8; ++i)
        if (i != 6) first.push_back({8, i}), first.push_back({i, 8});
    for (int i = 0; i < 8; ++i) second.push_back({n - 1 - i, 8});
    for (int i = 0; i < 7; ++i) second.push_back({8, n - 1 - i});
    for (const auto* copy : {&first, &second}) {
        std::vector<std::uint8_t> dark = symbol->dark;
        for (auto [x, y] : *copy) dark[static_cast<std::size_t>(y) * n + x] = 0;
        EXPECT_NE(dark, symbol->dark);
        EXPECT_EQ(zbar_decode(*symbol, &dark), data) << (copy == &first ? "first copy blanked" : "second copy blanked");
    }
}

bool have_tool(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The SVG text itself, as a renderer draws it, is a readable code: a pairing link of 600
// characters through rsvg-convert (with a white border for the quiet zone) and zbarimg.
TEST(QrSvg, RenderedSvgDecodesWithZbarimg) {
    if (!have_tool("rsvg-convert") || !have_tool("zbarimg")) GTEST_SKIP() << "rsvg-convert or zbarimg missing";
    const std::string link = "https://roamlet.example/pair#" + repeat("k=Abc123-xyZ_", 571);
    ASSERT_EQ(link.size(), 600u);
    const std::string svg = generate_qr_svg(link);
    ASSERT_FALSE(svg.empty());
    const int width = std::stoi(svg.substr(svg.find("width=\"") + 7));

    std::string dir_template = (std::filesystem::temp_directory_path() / "qr_test_XXXXXX").string();
    ASSERT_TRUE(mkdtemp(dir_template.data()));
    const std::filesystem::path dir = dir_template;
    const auto svg_path = dir / "code.svg", png_path = dir / "code.png";
    {
        std::FILE* f = std::fopen(svg_path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(svg.data(), 1, svg.size(), f);
        std::fclose(f);
    }
    const int border = 40;
    const std::string convert = "rsvg-convert -b white --page-width " + std::to_string(width + 2 * border) +
                                " --page-height " + std::to_string(width + 2 * border) + " --left " +
                                std::to_string(border) + " --top " + std::to_string(border) + " -o '" +
                                png_path.string() + "' '" + svg_path.string() + "'";
    ASSERT_EQ(std::system(convert.c_str()), 0);
    const std::string scan = "zbarimg --nodbus --raw -q -Sbinary '" + png_path.string() + "'";
    std::string out;
    if (std::FILE* p = popen(scan.c_str(), "r")) {
        char buf[4096];
        std::size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
        pclose(p);
    }
    std::filesystem::remove_all(dir);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, link);
}

}  // namespace
