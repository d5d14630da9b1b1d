/*
 * Turns the JSON text a client sends into a join, offer or answer message, and builds the JSON the
 * relay sends back. A single-pass Reader checks the whole text as strict JSON but records only a
 * few named top-level members. parse_client_message then checks those members for each message
 * type, and anything that fails either step yields nullopt. Outgoing messages are built by
 * concatenation: client ids go in as they are, while error text is escaped.
 */
#include "protocol.hpp"


namespace relay {

namespace {

// What a top-level member was; nested values are only checked, never stored.
enum class Kind : unsigned char { absent, null, string, other };

// kind tells a missing member from a null one and from a string, so a check can treat a missing pw
// and a null pw alike yet refuse a number.
struct Field {
    Kind kind = Kind::absent;
    std::string text;  // set for strings
};

// Writes through a volatile pointer so the zeroing is not dropped as a dead store; the string
// keeps its length, and its callers are destructors that free it right after.
void wipe(std::string& s) noexcept {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

// A strict JSON reader that checks the whole text but keeps only the top-level members
// routing needs. Offers carry kilobytes of session description that the relay never
// looks into, so skipping a string must cost little more than finding its end.
// UTF-8 itself is not checked here: the WebSocket layer rejects text frames that are
// not UTF-8.
class Reader {
public:
    // Only these seven top-level members are recorded. Any other key, and every member of a nested
    // object, is parsed and then discarded.
    Field type, room, pw, to, code, from, display_name;

    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
    // pw may still hold a password when parsing fails or when the text is never moved out, so it
    // is wiped on every exit.
    ~Reader() { wipe(pw.text); }

    // True when the text is one JSON object and nothing else.
    bool read() {
        skip_space();
        // Only an object is accepted at the top level; an array or a scalar fails before anything
        // else is read.
        if (p_ == end_ || *p_ != '{') return false;
        if (!object(true)) return false;
        skip_space();
        return p_ == end_;
    }

private:
    static constexpr int max_depth = 64;  // codes nest a few levels; bounds the recursion

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool eat(char c) {
        skip_space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    Field* field_for(const std::string& k) {
        if (k == "type") return &type;
        if (k == "room") return &room;
        if (k == "pw") return &pw;
        if (k == "to") return &to;
        if (k == "code") return &code;
        if (k == "from") return &from;
        if (k == "display_name") return &display_name;
        return nullptr;
    }

    bool object(bool top) {
        ++p_;  // '{'
        // Objects and arrays share one depth count, checked before their contents are read, so the
        // 65th nested bracket fails without recursing further.
        if (++depth_ > max_depth) return false;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return true;
        }
        std::string key;
        for (;;) {
            skip_space();
            if (p_ == end_ || *p_ != '"') return false;
            // Keys are decoded only at the top level, where they select a Field; nested keys are
            // only scanned past.
            if (top) {
                key.clear();
                if (!string(&key)) return false;
            } else if (!string(nullptr)) {
                return false;
            }
            if (!eat(':')) return false;
            // With a repeated member the last one counts, as browsers' JSON readers do.
            if (!value(top ? field_for(key) : nullptr)) return false;
            skip_space();
            // A text that ends after a value, with no comma or closing brace, is malformed.
            if (p_ == end_) return false;
            if (*p_ == '}') break;
            if (*p_ != ',') return false;
            ++p_;
        }
        // Steps over the closing brace that ended the loop.
        ++p_;
        --depth_;
        return true;
    }

    bool array() {
        ++p_;  // '['
        if (++depth_ > max_depth) return false;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            if (!value(nullptr)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ']') break;
            if (*p_ != ',') return false;
            ++p_;
        }
        ++p_;
        --depth_;
        return true;
    }

    // Dispatches on the first character. Anything that is not a structure, a string or a literal
    // goes to number, which refuses it if it is not a number. into is updated only after a
    // successful parse.
    bool value(Field* into) {
        skip_space();
        if (p_ == end_) return false;
        Kind kind = Kind::other;
        bool ok = false;
        switch (*p_) {
            case '{': ok = object(false); break;
            case '[': ok = array(); break;
            case '"':
                kind = Kind::string;
                // Clearing first makes a repeated member replace the earlier one instead of
                // appending to it.
                if (into) {
                    into->text.clear();
                    ok = string(&into->text);
                } else {
                    ok = string(nullptr);
                }
                break;
            case 't': ok = literal("true"); break;
            case 'f': ok = literal("false"); break;
            case 'n':
                kind = Kind::null;
                ok = literal("null");
                break;
            default: ok = number(); break;
        }
        if (ok && into) {
            into->kind = kind;
            // A non-string value drops the text left by an earlier member of the same name; e.g.
            // {"pw":"a","pw":1} ends with kind other and empty text.
            if (kind != Kind::string) into->text.clear();
        }
        return ok;
    }

    bool literal(std::string_view word) {
        // Checks the remaining length first, so the comparison never reads past end_.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool digits() {
        const char* start = p_;
        while (p_ != end_ && digit(*p_)) ++p_;
        return p_ != start;
    }

    // Follows the JSON number grammar: an optional minus, then a single 0 or a run of digits, then
    // an optional fraction and exponent that each need at least one digit. In "01", only the 0 is
    // read, and the caller then fails on the 1, which is neither a comma nor a brace.
    bool number() {
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(unsigned& out) {
        // Four characters must remain, and each must be a hex digit in either case.
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(*p_++);
            if (h < 0) return false;
            out = out << 4 | static_cast<unsigned>(h);
        }
        return true;
    }

    // Encodes a code point as one to four UTF-8 bytes according to its size; e.g. U+00E9 gives
    // 0xC3 0xA9.
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // From the opening quote past the closing one; decodes into `out` when given.
    bool string(std::string* out) {
        ++p_;  // '"'
        for (;;) {
            const char* run = p_;
            while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
            if (out) out->append(run, p_);
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            ++p_;  // backslash
            if (p_ == end_) return false;
            const char e = *p_++;
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    // A surrogate pair makes one code point; a lone half is kept as it is,
                    // as browsers' JSON readers keep it.
                    if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                        const char* save = p_;
                        p_ += 2;
                        unsigned low = 0;
                        if (hex4(low) && low >= 0xDC00 && low < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else p_ = save;
                    }
                    if (out) append_utf8(*out, cp);
                    continue;
                }
                // Any other escape letter is invalid JSON.
                default: return false;
            }
            if (out) *out += plain;
        }
    }

    const char* p_;
    const char* end_;
    int depth_ = 0;
};

// True for a missing member or a string; null and every other kind fail.
bool optional_string(const Field& f) { return f.kind == Kind::absent || f.kind == Kind::string; }

std::string id_message(std::string_view type, std::string_view client_id) {
    // Client ids are ours (hex digits), so no escaping is needed.
    std::string s;
    s.reserve(32 + type.size() + client_id.size());
    // For example, type peer_left with id 0a1b2c3d gives
    // {"type":"peer_left","clientId":"0a1b2c3d"}.
    s.append(R"({"type":")").append(type).append(R"(","clientId":")").append(client_id).append("\"}");
    return s;
}

}  // namespace

// Wipes the password when a join message is destroyed, as Reader does for its own copy.
JoinMessage::~JoinMessage() { wipe(password); }

std::optional<ClientMessage> parse_client_message(std::string_view text) {
    Reader r(text);
    // Every message needs a string type; an unknown type falls through to nullopt at the end.
    if (!r.read() || r.type.kind != Kind::string) return std::nullopt;

    if (r.type.text == "join") {
        // The room must be a non-empty string of at most max_room_name_bytes, counted in bytes
        // after unescaping.
        if (r.room.kind != Kind::string || r.room.text.empty() || r.room.text.size() > max_room_name_bytes)
            return std::nullopt;
        // A missing or null pw leaves empty text, so it reads as an empty password.
        if (r.pw.kind != Kind::absent && r.pw.kind != Kind::null && r.pw.kind != Kind::string) return std::nullopt;
        if (r.pw.text.size() > max_password_bytes) return std::nullopt;
        JoinMessage m;
        m.room = std::move(r.room.text);
        m.password = std::move(r.pw.text);
        return ClientMessage{std::move(m)};
    }
    if (r.type.text == "offer") {
        // An offer needs a string to and a code that is neither missing nor null. code is only
        // validated as JSON, and only to is passed on.
        if (r.to.kind != Kind::string || r.code.kind == Kind::absent || r.code.kind == Kind::null) return std::nullopt;
        return ClientMessage{OfferMessage{std::move(r.to.text)}};
    }
    if (r.type.text == "answer") {
        if (r.code.kind == Kind::absent || r.code.kind == Kind::null) return std::nullopt;
        // A joiner that answers before its welcome sends `from` as null.
        if (!optional_string(r.from) && r.from.kind != Kind::null) return std::nullopt;
        if (!optional_string(r.display_name)) return std::nullopt;
        // An answer keeps none of its members; they are only validated.
        return ClientMessage{AnswerMessage{}};
    }
    return std::nullopt;
}

std::string welcome_message(std::string_view client_id, std::string_view ice_servers) {
    std::string s = id_message("welcome", client_id);
    if (ice_servers.empty()) return s;
    // Reopens the object by dropping its final brace, then splices ice_servers in unescaped as a
    // JSON value.
    s.pop_back();  // the closing brace
    return s.append(R"(,"ice_servers":)").append(ice_servers).append("}");
}
std::string peer_joined_message(std::string_view client_id) { return id_message("peer_joined", client_id); }
std::string peer_left_message(std::string_view client_id) { return id_message("peer_left", client_id); }

std::string error_message(std::string_view message) {
    std::string s = R"({"type":"error","message":")";
    for (const char c : message) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += c;
        } else if (u < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            s.append("\\u00").append(1, hex[u >> 4]).append(1, hex[u & 15]);
        } else {
            s += c;
        }
    }
    return s.append("\"}");
}

}  // namespace relay
