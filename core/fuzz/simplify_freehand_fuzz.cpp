// Simplification returns its argument untouched or a list of the input's own points, in order,
// keeping both ends.
#include <cstdlib>
#include <cstring>
#include <string>

#include "geometry/freehand.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first eight bytes become the tolerance as raw bits, so NaN, infinities, zero and
    // negatives all reach simplify_freehand; the rest is the points text.
    if (size < sizeof(double)) return 0;
    double tolerance;
    std::memcpy(&tolerance, data, sizeof tolerance);
    const std::string_view text(reinterpret_cast<const char*>(data) + sizeof tolerance, size - sizeof tolerance);
    const std::string out = e2e::simplify_freehand(text, tolerance);
    // Identical text covers the untouched path: unreadable input, a tolerance not above zero, or
    // fewer than three points.
    if (out == text) return 0;
    const auto in_points = e2e::read_point_list(text);
    const auto out_points = e2e::read_point_list(out);
    // Any other result must read as a list and hold at least two points, the two kept ends.
    if (!in_points || !out_points || out_points->size() < 2) std::abort();
    std::size_t j = 0;
    // Each output point must be found at a later input index than the previous one, which proves
    // order and membership together; memcmp matches NaN and negative zero exactly.
    for (const auto& p : *out_points) {
        while (j < in_points->size() && std::memcmp(&(*in_points)[j], &p, sizeof p) != 0) ++j;
        if (j == in_points->size()) std::abort();
        ++j;
    }
    const auto same = [](const e2e::Point& a, const e2e::Point& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    // Both ends are compared bit for bit, since simplify_points always keeps them.
    if (!same(out_points->front(), in_points->front()) || !same(out_points->back(), in_points->back())) std::abort();
    return 0;
}
