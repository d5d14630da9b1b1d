/*
 * Reads and writes point lists as JSON text on top of the json reader and writer. read_point_list
 * walks the text token by token with the expect and read_coordinate helpers and returns nullopt at
 * the first token out of place, never throwing. write_point_list appends compact text to the
 * caller's string. The reader takes what the writer produces plus whitespace, and nothing after
 * the closing bracket.
 */
#include "geometry/point_list.hpp"

#include "text/json_reader.hpp"
#include "text/json_writer.hpp"

namespace e2e {
namespace {

bool read_coordinate(json::Reader& reader, double& out) {
    const int c = reader.skip_whitespace();
    // Only a minus sign or a digit may start a coordinate, so true, null, strings and a leading
    // plus are refused before parse_number runs.
    if (c != '-' && !(c >= '0' && c <= '9')) return false;
    json::Number n;
    if (!reader.parse_number(n)) return false;
    out = n.value;
    return true;
}

bool expect(json::Reader& reader, char c) {
    if (reader.skip_whitespace() != static_cast<unsigned char>(c)) return false;
    reader.discard();
    return true;
}

}  // namespace

std::optional<std::vector<Point>> read_point_list(std::string_view text) {
    json::Reader reader(text);
    std::vector<Point> points;
    if (!expect(reader, '[')) return std::nullopt;
    // "[]" is read on its own because the loop below demands at least one pair; "[,]" and
    // "[[1,2],]" fail in the loop.
    if (reader.skip_whitespace() == ']') {
        reader.discard();
    } else {
        for (;;) {
            Point p;
            if (!expect(reader, '[') || !read_coordinate(reader, p.x) || !expect(reader, ',') ||
                !read_coordinate(reader, p.y) || !expect(reader, ']')) {
                return std::nullopt;
            }
            points.push_back(p);
            const int c = reader.skip_whitespace();
            if (c != ',' && c != ']') return std::nullopt;
            reader.discard();
            if (c == ']') break;
        }
    }
    // A negative result means the text has ended; any non-whitespace character after the list
    // makes the whole text unreadable.
    if (reader.skip_whitespace() >= 0) return std::nullopt;
    return points;
}

void write_point_list(std::string& out, const std::vector<Point>& points) {
    // Allows about 24 characters per point as a hint only; the string still grows if the numbers
    // run longer.
    out.reserve(out.size() + 2 + points.size() * 24);
    out.push_back('[');
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i != 0) out.push_back(',');
        out.push_back('[');
        json::write_number(out, points[i].x);
        out.push_back(',');
        json::write_number(out, points[i].y);
        out.push_back(']');
    }
    out.push_back(']');
}

}  // namespace e2e
