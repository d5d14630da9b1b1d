// The plaintext of a sealed pin: writing and lenient reading.
#pragma once

#include <string>
#include <string_view>

namespace e2e {

struct PinOutput {
    std::string title;
    std::string note;
    double lat = 0;
    double lng = 0;
    std::string color;
};

inline constexpr std::string_view default_pin_color = "#2563eb";

// {"color":…,"lat":…,"lng":…,"note":…,"title":…} written compactly.
std::string write_pin_payload(std::string_view title, std::string_view note, double lat, double lng,
                              std::string_view color);

// Reads an object (members in any order, unknown ones skipped, color optional) or an array of
// four or five elements. Failures throw CoreError with the reader's message followed by
// " at line {} column {}". The input must already be valid UTF-8.
PinOutput read_pin_payload(std::string_view text);

}  // namespace e2e
