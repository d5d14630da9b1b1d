// Point lists as JSON text: [[x,y],…].
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct Point {
    double x;
    double y;
};

// Reads an array of two-number arrays (whitespace allowed around tokens); nullopt when unreadable.
std::optional<std::vector<Point>> read_point_list(std::string_view text);

// "[[x,y],…]" with the module's number rule, no whitespace.
void write_point_list(std::string& out, const std::vector<Point>& points);

}  // namespace e2e
