// Point lists as JSON, stroke thinning and its GeoJSON wrapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "geometry/freehand.hpp"

namespace {

using e2e::Point;

// Writes the points through the library's writer, so tests can compare whole texts or feed the
// text back to the reader.
std::string written(const std::vector<Point>& points) {
    std::string out;
    e2e::write_point_list(out, points);
    return out;
}

// Compares bit patterns with memcmp, so -0.0 and 0.0 count as different; two empty lists are equal
// without calling memcmp.
bool same_points(const std::vector<Point>& a, const std::vector<Point>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Point)) == 0);
}

TEST(PointList, ReadsArraysOfNumberPairs) {
    // Whitespace of several kinds around tokens, an exponent, a negative zero and an integer too
    // large for 64-bit signed storage must all read as doubles.
    const auto points = e2e::read_point_list(" [ [ 0 , -1.5 ] ,\n[1e2,0.1] , [-0,12345678901234567890]]\t");
    ASSERT_TRUE(points);
    ASSERT_EQ(points->size(), 3u);
    EXPECT_EQ((*points)[0].y, -1.5);
    EXPECT_EQ((*points)[1].x, 100);
    EXPECT_EQ((*points)[1].y, 0.1);
    EXPECT_TRUE(std::signbit((*points)[2].x));
    EXPECT_EQ((*points)[2].y, 12345678901234567890.0);
    EXPECT_EQ(e2e::read_point_list("[]")->size(), 0u);
}

TEST(PointList, RejectsEverythingElse) {
    // Each text breaks one rule: unbalanced brackets, stray commas, pairs of the wrong size,
    // non-numbers, trailing text, an overflowing exponent, leading zeros, a bare dot, a plus sign,
    // a control character or a byte order mark.
    const char* unreadable[] = {
        "",          "[",           "[[1,2]",      "[[1,2],]",        "[,[1,2]]",       "[[1]]",
        "[[1,2,3]]", "[[]]",        "[1,2]",       "[[\"1\",2]]",     "[[null,2]]",     "[[1,2]] x",
        "[[1,2]][]", "{}",          "[[1e400,0]]", "[[01,2]]",        "[[1.,2]]",       "[[+1,2]]",
        "[[1 2]]",   "[[1,2][3,4]]", "[[NaN,0]]",  "[[1,2]]\x01",     "\xef\xbb\xbf[[1,2]]",
    };
    for (const char* text : unreadable) EXPECT_FALSE(e2e::read_point_list(text)) << text;
}

TEST(PointList, WritesWithTheNumberRule) {
    EXPECT_EQ(written({}), "[]");
    // Integral values get ".0", small and large magnitudes switch to exponents such as 1e-6 and
    // 1.5e+16, and the sign of zero survives.
    EXPECT_EQ(written({{10, 0.000001}, {-0.0, 1.5e16}}), "[[10.0,1e-6],[-0.0,1.5e+16]]");
    // Whatever is written reads back as the same doubles.
    std::mt19937_64 rng(9);
    std::vector<Point> points;
    for (int i = 0; i < 1000; ++i) {
        double x;
        double y;
        // Random bit patterns reach subnormals and extreme exponents; non-finite values are
        // replaced with 0 because the reader rejects them.
        const std::uint64_t bits = rng();
        std::memcpy(&x, &bits, sizeof x);
        if (!std::isfinite(x)) x = 0;
        // y is an integer below a million scaled by a power of two from 2^-100 to 2^99.
        y = std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 200) - 100);
        points.push_back({x, y});
    }
    const auto back = e2e::read_point_list(written(points));
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_points(*back, points));
}

// The thinning rule written the obvious recursive way, to check the stack-based one against.
double distance_to_segment(Point p, Point a, Point b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double length = std::sqrt(dx * dx + dy * dy);
    double ex;
    double ey;
    // A segment shorter than 1e-12 is treated as the single point a.
    if (length < 1e-12) {
        ex = p.x - a.x;
        ey = p.y - a.y;
    } else {
        // t is where p projects onto the segment; clamping it to [0,1] measures to the nearer end.
        // For p=(3,1), a=(0,0), b=(2,0): t=6/4=1.5 becomes 1, giving sqrt(2).
        double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (length * length);
        // A NaN projection falls back to the start point.
        if (std::isnan(t) || t < 0) t = 0;
        if (t > 1) t = 1;
        ex = p.x - (a.x + t * dx);
        ey = p.y - (a.y + t * dy);
    }
    return std::sqrt(ex * ex + ey * ey);
}

std::vector<Point> simplify_recursively(const std::vector<Point>& p, double epsilon) {
    if (p.size() < 3) return p;
    double best = 0;
    std::size_t split = 0;
    // The strict comparison keeps the first of equally distant points as the split.
    for (std::size_t i = 1; i + 1 < p.size(); ++i) {
        const double d = distance_to_segment(p[i], p.front(), p.back());
        if (d > best) {
            best = d;
            split = i;
        }
    }
    // Written as a negation so a NaN tolerance also drops every interior point.
    if (!(best > epsilon)) return {p.front(), p.back()};
    auto left = simplify_recursively(std::vector<Point>(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(split) + 1), epsilon);
    const auto right = simplify_recursively(std::vector<Point>(p.begin() + static_cast<std::ptrdiff_t>(split), p.end()), epsilon);
    // Both halves hold the split point; dropping it from the left keeps it once.
    left.pop_back();
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

TEST(SimplifyFreehand, Examples) {
    const std::pair<std::pair<const char*, double>, const char*> cases[] = {
        {{"[[0,0],[1,0],[2,0]]", 0.00001}, "[[0.0,0.0],[2.0,0.0]]"},
        {{"[[0,0],[1,1],[2,0]]", 0.5}, "[[0.0,0.0],[1.0,1.0],[2.0,0.0]]"},
        {{"[[0,0],[1,1],[2,0]]", 1}, "[[0.0,0.0],[2.0,0.0]]"},  // the distance must exceed the tolerance
        // Beyond the segment's end the distance is to the end point: sqrt(2), not 1.
        {{"[[0,0],[3,1],[2,0]]", 1.2}, "[[0.0,0.0],[3.0,1.0],[2.0,0.0]]"},
        {{"[[0,0],[3,1],[2,0]]", 1.5}, "[[0.0,0.0],[2.0,0.0]]"},
        // A closed loop: distances are from the start, the farthest point splits it.
        {{"[[0,0],[1,0],[1,1],[0,1],[0,0]]", 0.1}, "[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,1.0],[0.0,0.0]]"},
        {{"[[0,0],[1,0],[1,1],[0,1],[0,0]]", 1.2}, "[[0.0,0.0],[1.0,1.0],[0.0,0.0]]"},
        // On equal distances the first point found splits.
        {{"[[0,0],[1,1],[2,-1],[3,1],[4,0]]", 2}, "[[0.0,0.0],[4.0,0.0]]"},
        {{"[[0,0],[1,1],[2,-1],[3,1],[4,0]]", 0.5}, "[[0.0,0.0],[1.0,1.0],[2.0,-1.0],[3.0,1.0],[4.0,0.0]]"},
        {{"[[0,0],[1,1],[2,0]]", std::nan("")}, "[[0.0,0.0],[2.0,0.0]]"},
        {{"[[0,0],[1,1],[2,0]]", std::numeric_limits<double>::infinity()}, "[[0.0,0.0],[2.0,0.0]]"},
        {{" [ [0.1,0.2] ,[1,1],[2,0]] ", 0.01}, "[[0.1,0.2],[1.0,1.0],[2.0,0.0]]"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(e2e::simplify_freehand(input.first, input.second), expected) << input.first << " " << input.second;
    }
}

TEST(SimplifyFreehand, ReturnsTheArgumentUntouchedWhenThereIsNothingToDo) {
    // Fewer than three points, a tolerance of zero or below, or unreadable text must give back the
    // input text byte for byte, whitespace included.
    const std::pair<const char*, double> cases[] = {
        {" [[0,0], [1,1]] ", 0.1},            // two points
        {"[ ]", 0.1},
        {"[[0,0],[1,1],[2,0]]", 0},           // tolerance zero or below
        {"[[0,0],[1,1],[2,0]]", -1},
        {"[[0, 0],[5,5],[9,0]]\n", -0.0},
        {"not a point list", 1},
        {"[[0,0],[1,1],[2]]", 1},
        {"", 1},
    };
    for (const auto& [text, tolerance] : cases) EXPECT_EQ(e2e::simplify_freehand(text, tolerance), text) << text;
}

TEST(SimplifyFreehand, MatchesTheRecursiveRuleOnRandomStrokes) {
    std::mt19937_64 rng(17);
    std::normal_distribution<double> step(0, 1);
    for (int round = 0; round < 400; ++round) {
        std::vector<Point> points;
        // Each stroke has 3 to 302 points.
        const int n = 3 + static_cast<int>(rng() % 300);
        Point at{step(rng) * 100, step(rng) * 100};
        for (int i = 0; i < n; ++i) {
            // Random walks with repeated points and occasional returns to the start.
            if (rng() % 10 != 0) at = {at.x + step(rng), at.y + step(rng)};
            // About one point in fifty goes back to the stroke's first point.
            points.push_back(rng() % 50 == 0 ? points.empty() ? at : points.front() : at);
        }
        // Every fifth stroke is closed, ending where it starts.
        if (round % 5 == 0) points.back() = points.front();
        // Tolerances are powers of two from 2^-6 to 2^5.
        const double tolerance = std::ldexp(1.0, static_cast<int>(rng() % 12) - 6);
        const auto expected = simplify_recursively(points, tolerance);
        // The point-array form and the text form are both checked against the recursive result.
        ASSERT_TRUE(same_points(e2e::simplify_points(points, tolerance), expected)) << round;
        ASSERT_EQ(e2e::simplify_freehand(written(points), tolerance), written(expected)) << round;
    }
}

TEST(SimplifyFreehand, DeepSplittingNeedsNoCallStack) {
    // Points on an exponential curve: every split peels off one point, so the recursive form
    // would go as deep as the stroke is long.
    std::vector<Point> curve;
    for (int i = 0; i < 4000; ++i) curve.push_back({static_cast<double>(i), std::exp(i * 0.01)});
    const auto kept = e2e::simplify_points(curve, 1e-9);
    EXPECT_TRUE(same_points(kept, simplify_recursively(curve, 1e-9)));
    // Over 3000 of the 4000 points must survive at this tiny tolerance.
    EXPECT_GT(kept.size(), 3000u);
    // A long random stroke goes through too.
    std::mt19937_64 rng(1);
    std::normal_distribution<double> step(0, 1);
    std::vector<Point> stroke{{0, 0}};
    // A million-point random walk; at tolerance 5 it must lose points.
    for (int i = 1; i < 1000000; ++i) stroke.push_back({stroke.back().x + step(rng), stroke.back().y + step(rng)});
    const auto thinned = e2e::simplify_points(stroke, 5);
    EXPECT_LT(thinned.size(), stroke.size());
    // The first and last points are kept whatever is thinned between them.
    EXPECT_TRUE(same_points({thinned.front(), thinned.back()}, {stroke.front(), stroke.back()}));
}

TEST(FreehandToGeojson, WrapsThePointsAsALineStringFeature) {
    // Keys come out in alphabetical order and coordinates use the same number rule as the
    // point-list writer.
    EXPECT_EQ(e2e::freehand_to_geojson("[[-0.09,51.5],[-0.08,51.51]]"),
              R"({"geometry":{"coordinates":[[-0.09,51.5],[-0.08,51.51]],"type":"LineString"},"properties":{},"type":"Feature"})");
    EXPECT_EQ(e2e::freehand_to_geojson(" [ [1 , 2] ] "),
              R"({"geometry":{"coordinates":[[1.0,2.0]],"type":"LineString"},"properties":{},"type":"Feature"})");
    // Unreadable input still yields a feature, with an empty coordinate list instead of a failure.
    for (const char* unreadable : {"", "[[1]]", "{\"a\":1}"}) {
        EXPECT_EQ(e2e::freehand_to_geojson(unreadable),
                  R"({"geometry":{"coordinates":[],"type":"LineString"},"properties":{},"type":"Feature"})");
    }
}

}  // namespace
