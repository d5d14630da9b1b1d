/*
 * Turns a pin's title, note, coordinates and color into a compact JSON object, and reads one back
 * from text. write_pin_payload emits the five members in alphabetical key order through the json
 * writer. read_pin_payload runs a fresh PinReader, which accepts either an object keyed by field
 * name or a positional list, and reports each failure as a CoreError whose text comes from the
 * json::Reader it wraps. Failures that have a place of their own are recorded in that reader.
 * Length, duplicate and missing-field failures travel as a separate text, which gets the reader's
 * offset appended only after the closing bracket has been looked for.
 */
#include "text/pin_payload.hpp"

#include <cstdint>
#include <optional>

#include "bytes.hpp"
#include "text/json_reader.hpp"
#include "text/json_writer.hpp"

namespace e2e {
namespace {

using json::Number;
using json::NumberKind;
using json::Reader;

// Names of the wanted type in "invalid type: …, expected …" messages: one for each kind of slot a
// value can fill, and one for the whole payload.
constexpr const char* expected_string = "a string";
constexpr const char* expected_number = "f64";
constexpr const char* expected_pin = "struct PinOutput";

// Characters that messages show escaped rather than as themselves: controls, the soft hyphen,
// combining marks (they would attach to the quote), and invisible format characters.
bool shown_escaped(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || (cp >= 0x300 && cp <= 0x36f) ||
           (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
           cp == 0xfeff || cp == 0xfffe || cp == 0xffff;
}

// A string value quoted for a message: "…" with \" \\ \n \r \t \0 and \u{hex} escapes.
std::string quoted_for_message(std::string_view s) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        // Sequence length comes from the lead byte alone, since the input is taken to be valid
        // UTF-8. The clamp below keeps a sequence cut by the end of s from reading past it.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        if (length > s.size() - i) length = s.size() - i;
        // Keeps the lead's payload bits: 0xff >> 3 = 0x1f for two bytes, 0x0f for three, 0x07 for
        // four. For "é" (C3 A9) this gives 0x03, and the loop then makes (0x03 << 6) | 0x29 =
        // 0xe9.
        std::uint32_t cp = length == 1 ? lead : lead & (0xff >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        switch (cp) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case 0: out.append("\\0"); break;
            default:
                if (shown_escaped(cp)) {
                    out.append("\\u{");
                    bool started = false;
                    for (int shift = 20; shift >= 0; shift -= 4) {
                        const unsigned digit = (cp >> shift) & 15u;
                        if (digit != 0 || started || shift == 0) {
                            out.push_back(hex_digits[digit]);
                            started = true;
                        }
                    }
                    out.push_back('}');
                } else {
                    // A character shown as itself is copied as its original bytes, not re-encoded
                    // from cp.
                    out.append(s.substr(i, length));
                }
        }
        i += length;
    }
    out.push_back('"');
    return out;
}

// Names a parsed number for an invalid-type message. Integers print from their magnitude, with a
// minus sign for the negative kind, so -3 reads as integer `-3`. Floats use plain notation, so 100
// reads as floating point `100.0`.
std::string describe_number(const Number& n) {
    switch (n.kind) {
        case NumberKind::unsigned_integer: return "integer `" + std::to_string(n.magnitude) + "`";
        case NumberKind::negative_integer: return "integer `-" + std::to_string(n.magnitude) + "`";
        case NumberKind::floating: break;
    }
    std::string out = "floating point `";
    json::append_plain_number(out, n.value);
    out.push_back('`');
    return out;
}

// The order matters: read_members indexes seen[] and names[] by it, the first four are the
// required fields, and read_elements reads list positions in the same order.
enum class Field { title, note, lat, lng, color, other };

// An exact, case-sensitive match; any other key, including one that differs only in case, is
// skipped as unknown.
Field field_named(std::string_view name) {
    if (name == "title") return Field::title;
    if (name == "note") return Field::note;
    if (name == "lat") return Field::lat;
    if (name == "lng") return Field::lng;
    if (name == "color") return Field::color;
    return Field::other;
}

class PinReader {
public:
    explicit PinReader(std::string_view text) : reader_(text) {}

    // skip_whitespace looks at the next character without taking it, so each branch calls discard
    // itself once it commits to a token.
    PinOutput read() {
        const int c = reader_.skip_whitespace();
        if (c == '[' || c == '{') {
            reader_.discard();
            std::optional<std::string> problem;  // a failure without a position of its own
            PinOutput pin;
            // A false result with no problem text means the reader already holds a positioned
            // failure, so it is thrown at once without looking for the closing bracket.
            const bool ok = c == '[' ? read_elements(pin, problem) : read_members(pin, problem);
            if (!ok && !problem) throw CoreError(reader_.failure_text());
            // The container's end is looked for even after such a failure: what that consumes
            // decides where the failure is reported.
            c == '[' ? end_list() : end_object();
            // Example: ["a","b",1] stops at the third slot with "invalid length 3, expected struct
            // PinOutput with 5 elements". By then end_list has consumed the ], so the position
            // given is just past it.
            if (problem) throw CoreError(*problem + reader_.position_suffix(reader_.offset()));
            // A failure from end_list or end_object, such as a sixth list element.
            if (reader_.failed()) throw CoreError(reader_.failure_text());
            // Only whitespace may follow the payload; a negative peek means the end of input.
            if (reader_.skip_whitespace() >= 0) {
                reader_.fail_peek("trailing characters");
                throw CoreError(reader_.failure_text());
            }
            return pin;
        }
        // The top level is neither a list nor an object. Empty input gets an EOF message; anything
        // else is read through and named against "struct PinOutput".
        if (c < 0) {
            reader_.fail_peek("EOF while parsing a value");
        } else {
            invalid_type(expected_pin);
        }
        throw CoreError(reader_.failure_text());
    }

private:
    // The value at hand has the wrong type: read it through to name it in the message, which
    // is placed at its last byte.
    bool invalid_type(const char* expected) {
        // Each branch reads the whole offending value, so the failure lands at its last byte. If
        // the value is itself malformed, that parse failure is the one left in reader_, and this
        // returns early.
        const int c = reader_.skip_whitespace();
        std::string found;
        switch (c) {
            case 'n':
                reader_.discard();
                if (!reader_.parse_ident("ull")) return false;
                found = "null";
                break;
            case 't':
                reader_.discard();
                if (!reader_.parse_ident("rue")) return false;
                found = "boolean `true`";
                break;
            case 'f':
                reader_.discard();
                if (!reader_.parse_ident("alse")) return false;
                found = "boolean `false`";
                break;
            case '"': {
                reader_.discard();
                std::string s;
                if (!reader_.parse_string(&s)) return false;
                found = "string " + quoted_for_message(s);
                break;
            }
            case '[':
            case '{':
                // Nested lists and maps are skipped whole and named only by their kind, not by
                // their content.
                if (!reader_.skip_value(1)) return false;
                found = c == '[' ? "sequence" : "map";
                break;
            default: {
                // A character that cannot start any JSON value gets "expected value" at that
                // character, not an invalid-type message.
                if (c != '-' && !(c >= '0' && c <= '9')) return reader_.fail_peek("expected value");
                Number n;
                if (!reader_.parse_number(n)) return false;
                found = describe_number(n);
            }
        }
        return reader_.fail("invalid type: " + found + ", expected " + expected);
    }

    // A string slot: end of input, a non-string value and a malformed string each leave a failure
    // in reader_ and return false.
    bool read_string(std::string& out) {
        const int c = reader_.skip_whitespace();
        if (c < 0) return reader_.fail_peek("EOF while parsing a value");
        if (c != '"') return invalid_type(expected_string);
        reader_.discard();
        return reader_.parse_string(&out);
    }

    // Any JSON number is accepted, signed or not, integral or not; only its double value is kept.
    bool read_number(double& out) {
        const int c = reader_.skip_whitespace();
        if (c < 0) return reader_.fail_peek("EOF while parsing a value");
        if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(expected_number);
        Number n;
        if (!reader_.parse_number(n)) return false;
        out = n.value;
        return true;
    }

    // Routes one value to its PinOutput member. Unknown object keys map to Field::other, and their
    // value is skipped whatever its type.
    bool read_field(Field field, PinOutput& pin) {
        switch (field) {
            case Field::title: return read_string(pin.title);
            case Field::note: return read_string(pin.note);
            case Field::color: return read_string(pin.color);
            case Field::lat: return read_number(pin.lat);
            case Field::lng: return read_number(pin.lng);
            case Field::other: return reader_.skip_value(1);
        }
        // Reached only for a Field value outside the enumerators.
        return false;
    }

    // Moves to the next element of the list; false with `more` unset at its end.
    bool next_element(bool& first, bool& more) {
        // The closing bracket is only peeked here; end_list consumes it afterwards.
        int c = reader_.skip_whitespace();
        more = false;
        if (c == ']') return true;
        // A comma is taken only between elements. A comma before the first element falls through
        // to the `first` branch and then fails as the start of a value with "expected value".
        if (c == ',' && !first) {
            reader_.discard();
            c = reader_.skip_whitespace();
        } else if (c < 0) {
            return reader_.fail_peek("EOF while parsing a list");
        } else if (first) {
            first = false;
        } else {
            return reader_.fail_peek("expected `,` or `]`");
        }
        // A ] right after a comma is a trailing comma, as in ["a",].
        if (c == ']') return reader_.fail_peek("trailing comma");
        if (c < 0) return reader_.fail_peek("EOF while parsing a value");
        more = true;
        return true;
    }

    // Reads the positions title, note, lat, lng, color. Four elements are enough, and color then
    // takes default_pin_color. Fewer produce "invalid length n", with n the count read, so []
    // gives 0. Elements past the fifth are left for end_list to reject.
    bool read_elements(PinOutput& pin, std::optional<std::string>& problem) {
        static constexpr Field order[] = {Field::title, Field::note, Field::lat, Field::lng, Field::color};
        bool first = true;
        for (int i = 0; i < 5; ++i) {
            bool more = false;
            if (!next_element(first, more)) return false;
            if (!more) {
                if (i == 4) {
                    pin.color = default_pin_color;
                    return true;
                }
                problem = "invalid length " + std::to_string(i) + ", expected struct PinOutput with 5 elements";
                return false;
            }
            if (!read_field(order[i], pin)) return false;
        }
        return true;
    }

    // Members may come in any order. Known keys are marked in seen[] as soon as the key is read,
    // so a duplicate is reported before its value is parsed. Unknown keys are not tracked and may
    // repeat.
    bool read_members(PinOutput& pin, std::optional<std::string>& problem) {
        bool seen[5] = {};
        static constexpr const char* names[] = {"title", "note", "lat", "lng", "color"};
        bool first = true;
        std::string key;
        for (;;) {
            int c = reader_.skip_whitespace();
            // A } is only peeked here, and end_object consumes it. On the first pass this also
            // admits {}, which then fails on the missing title.
            if (c == '}') break;
            if (c == ',' && !first) {
                reader_.discard();
                c = reader_.skip_whitespace();
            } else if (c < 0) {
                reader_.fail_peek("EOF while parsing an object");
                return false;
            } else if (first) {
                first = false;
            } else {
                reader_.fail_peek("expected `,` or `}`");
                return false;
            }
            if (c != '"') {
                // Reached only after a comma, because a } in the first position has already left
                // the loop above.
                if (c == '}') {
                    reader_.fail_peek("trailing comma");
                } else if (c < 0) {
                    reader_.fail_peek("EOF while parsing a value");
                } else {
                    reader_.fail_peek("key must be a string");
                }
                return false;
            }
            reader_.discard();
            key.clear();
            if (!reader_.parse_string(&key)) return false;
            const Field field = field_named(key);
            if (field != Field::other) {
                bool& was_seen = seen[static_cast<int>(field)];
                if (was_seen) {
                    problem = std::string("duplicate field `") + names[static_cast<int>(field)] + "`";
                    return false;
                }
                was_seen = true;
            }
            const int colon = reader_.skip_whitespace();
            if (colon != ':') {
                if (colon < 0) {
                    reader_.fail_peek("EOF while parsing an object");
                } else {
                    reader_.fail_peek("expected `:`");
                }
                return false;
            }
            reader_.discard();
            // Field::other skips the value, so unknown members may hold any JSON.
            if (!read_field(field, pin)) return false;
        }
        // Required fields are checked in enum order, so when several are absent only the first is
        // named: {"note":""} reports missing field `title`.
        for (int i = 0; i < 4; ++i) {
            if (!seen[i]) {
                problem = std::string("missing field `") + names[i] + "`";
                return false;
            }
        }
        // color is optional here, just as in the four-element list.
        if (!seen[4]) pin.color = default_pin_color;
        return true;
    }

    // The closing bracket after the elements that were read (failures are recorded in reader_).
    void end_list() {
        const int c = reader_.skip_whitespace();
        if (c == ']') {
            reader_.discard();
        } else if (c == ',') {
            reader_.discard();
            reader_.fail_peek(reader_.skip_whitespace() == ']' ? "trailing comma" : "trailing characters");
        } else if (c < 0) {
            reader_.fail_peek("EOF while parsing a list");
        } else {
            reader_.fail_peek("trailing characters");
        }
    }

    void end_object() {
        const int c = reader_.skip_whitespace();
        if (c == '}') {
            reader_.discard();
        } else if (c == ',') {
            // Unlike end_list, a comma here is reported as a trailing comma without being
            // consumed.
            reader_.fail_peek("trailing comma");
        } else if (c < 0) {
            reader_.fail_peek("EOF while parsing an object");
        } else {
            reader_.fail_peek("trailing characters");
        }
    }

    Reader reader_;
};

}  // namespace

// Members go in alphabetical key order, as the json writer expects of its callers. For ("A", "",
// 1, 2, "#fff") the result is {"color":"#fff","lat":1.0,"lng":2.0,"note":"","title":"A"}, with
// whole numbers getting .0.
std::string write_pin_payload(std::string_view title, std::string_view note, double lat, double lng,
                              std::string_view color) {
    std::string out;
    // A size hint: 64 covers the fixed key text and punctuation with some room for the numbers,
    // and escapes or long numbers simply grow the string.
    out.reserve(64 + title.size() + note.size() + color.size());
    out.append("{\"color\":");
    json::write_string(out, color);
    out.append(",\"lat\":");
    json::write_number(out, lat);
    out.append(",\"lng\":");
    json::write_number(out, lng);
    out.append(",\"note\":");
    json::write_string(out, note);
    out.append(",\"title\":");
    json::write_string(out, title);
    out.push_back('}');
    return out;
}

// Each call builds its own reader, so calls share no state.
PinOutput read_pin_payload(std::string_view text) { return PinReader(text).read(); }

}  // namespace e2e
