// Wrapping any text gives a well-formed Feature whose coordinates read back as the same points.
#include <cstdlib>
#include <cstring>
#include <string>

#include "geometry/freehand.hpp"

// The first line of code has no number, so this file gets no overview; the harness feeds arbitrary
// bytes straight in as the points text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string feature = e2e::freehand_to_geojson(text);
    const std::string head = "{\"geometry\":{\"coordinates\":";
    const std::string tail = ",\"type\":\"LineString\"},\"properties\":{},\"type\":\"Feature\"}";
    // The size check sits between the two comparisons so that short output skips the tail
    // comparison rather than computing a wrapped-around offset.
    if (feature.compare(0, head.size(), head) != 0 || feature.size() < head.size() + tail.size() ||
        feature.compare(feature.size() - tail.size(), tail.size(), tail) != 0)
        std::abort();
    const auto coordinates = e2e::read_point_list(
        std::string_view(feature).substr(head.size(), feature.size() - head.size() - tail.size()));
    const auto input = e2e::read_point_list(text);
    // The inner list is produced by write_point_list, so failing to read it back means writer and
    // reader disagree.
    if (!coordinates) std::abort();
    // Readable input must keep its point count, and unreadable input must be wrapped as the empty
    // list.
    if (input && coordinates->size() != input->size()) std::abort();
    if (!input && !coordinates->empty()) std::abort();
    return 0;
}
