#include "geometry/freehand.hpp"

#include <cmath>
#include <utility>

// The distances must come out bit for bit the same everywhere, so no fused multiply-adds.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace e2e {
namespace {

// Farthest interior point of points[first..last] from the segment between the two ends; returns
// its index (0 when none is farther than 0) and its distance.
std::pair<std::size_t, double> farthest(const std::vector<Point>& points, std::size_t first, std::size_t last) {
    const Point a = points[first];
    const Point b = points[last];
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double dx2 = dx * dx;
    const double dy2 = dy * dy;
    const double length = std::sqrt(dx2 + dy2);
    const double length_squared = length * length;
    const bool degenerate = length < 1e-12;
    std::size_t split = 0;
    double best = 0;
    for (std::size_t i = first + 1; i < last; ++i) {
        const double px = points[i].x - a.x;
        const double py = points[i].y - a.y;
        double ex = px;
        double ey = py;
        if (!degenerate) {
            const double along_x = px * dx;
            const double along_y = py * dy;
            double t = (along_x + along_y) / length_squared;
            if (!(t >= 0)) t = 0;  // also NaN
            if (t > 1) t = 1;
            const double step_x = t * dx;
            const double step_y = t * dy;
            ex = points[i].x - (a.x + step_x);
            ey = points[i].y - (a.y + step_y);
        }
        const double ex2 = ex * ex;
        const double ey2 = ey * ey;
        const double distance = std::sqrt(ex2 + ey2);
        if (distance > best) {
            best = distance;
            split = i;
        }
    }
    return {split, best};
}

}  // namespace

std::vector<Point> simplify_points(const std::vector<Point>& points, double tolerance) {
    const std::size_t n = points.size();
    if (n < 3) return points;
    // Every range that is split keeps its split point; ranges not split keep only their ends.
    // The kept points in order are what the recursive halving would join together.
    std::vector<char> keep(n, 0);
    keep[0] = 1;
    keep[n - 1] = 1;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    ranges.emplace_back(0, n - 1);
    while (!ranges.empty()) {
        const auto [first, last] = ranges.back();
        ranges.pop_back();
        if (last - first < 2) continue;
        const auto [split, best] = farthest(points, first, last);
        if (!(best > tolerance)) continue;  // also a NaN tolerance
        keep[split] = 1;
        ranges.emplace_back(first, split);
        ranges.emplace_back(split, last);
    }
    std::vector<Point> out;
    for (std::size_t i = 0; i < n; ++i) {
        if (keep[i]) out.push_back(points[i]);
    }
    return out;
}

std::string simplify_freehand(std::string_view points_json, double tolerance) {
    const auto points = read_point_list(points_json);
    // Nothing to thin: the text goes back exactly as it came.
    if (!points || tolerance <= 0 || points->size() < 3) return std::string(points_json);
    std::string out;
    write_point_list(out, simplify_points(*points, tolerance));
    return out;
}

std::string freehand_to_geojson(std::string_view points_json) {
    const auto points = read_point_list(points_json);
    std::string out = "{\"geometry\":{\"coordinates\":";
    write_point_list(out, points ? *points : std::vector<Point>{});
    out.append(",\"type\":\"LineString\"},\"properties\":{},\"type\":\"Feature\"}");
    return out;
}

}  // namespace e2e
