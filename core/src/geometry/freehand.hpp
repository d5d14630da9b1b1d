// Free-hand stroke thinning (Ramer–Douglas–Peucker) and its GeoJSON wrapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "point_list.hpp"

namespace e2e {

// Same result as the recursive procedure, computed with an explicit stack.
std::vector<Point> simplify_points(const std::vector<Point>& points, double tolerance);

std::string simplify_freehand(std::string_view points_json, double tolerance);
std::string freehand_to_geojson(std::string_view points_json);

}  // namespace e2e
