/*
 * Turns cluster messages to and from one text form: a kind letter, then fields separated by
 * spaces, then for offers and answers a newline and the text. decode checks the kind, length
 * bounds and the hex form of each id, builds a Message, and then requires that encode gives back
 * exactly the input bytes. This makes encode the single definition of the wire format.
 */
#include "cluster/codec.hpp"

#include "cluster/subjects.hpp"

namespace relay::cluster {

namespace {

bool has_from(Message::Kind k) {
    using K = Message::Kind;
    return k == K::join || k == K::leave || k == K::offer || k == K::answer;
}
bool has_ids(Message::Kind k) {
    using K = Message::Kind;
    return k == K::here || k == K::offer || k == K::answer;
}
bool has_text(Message::Kind k) { return k == Message::Kind::offer || k == Message::Kind::answer; }

// Splits off the next field up to `sep`; false when there is none or it is empty.
bool next_field(std::string_view& rest, std::string_view& field, char sep) {
    // With no separator the field is the whole rest, and rest becomes empty.
    const std::size_t at = rest.find(sep);
    field = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    return !field.empty();
}

}  // namespace

std::string encode(const Message& m) {
    std::string out(1, static_cast<char>(m.kind));
    out.append(" ").append(m.instance);
    if (has_from(m.kind)) out.append(" ").append(m.from);
    if (has_ids(m.kind)) {
        out += ' ';
        for (std::size_t i = 0; i < m.ids.size(); ++i) out.append(i ? "," : "").append(m.ids[i]);
    }
    // The text is added unchanged; decode takes everything after the first newline as the text.
    if (has_text(m.kind)) out.append("\n").append(m.text);
    return out;
}

std::optional<Message> decode(std::string_view data, std::size_t max_text, std::size_t max_ids) {
    if (data.size() < 2 || data[1] != ' ') return std::nullopt;
    Message m;
    switch (data[0]) {
        // The kind byte is cast straight to the enum, so only the seven letters listed here are
        // accepted.
        case 'J': case 'L': case 'H': case 'O': case 'A': case 'B': case 'G': m.kind = static_cast<Message::Kind>(data[0]); break;
        default: return std::nullopt;
    }
    std::string_view head = data.substr(2);
    std::string_view text;
    if (has_text(m.kind)) {
        const std::size_t nl = head.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        text = head.substr(nl + 1);
        head = head.substr(0, nl);
        // For offers and answers, empty text and text longer than max_text are both rejected.
        if (text.empty() || text.size() > max_text) return std::nullopt;
    } else if (head.find('\n') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view field;
    if (!next_field(head, field, ' ') || !is_hex(field, instance_id_chars)) return std::nullopt;
    m.instance = field;
    if (has_from(m.kind)) {
        if (!next_field(head, field, ' ') || !is_hex(field, client_id_chars)) return std::nullopt;
        m.from = field;
    }
    if (has_ids(m.kind)) {
        std::string_view list;
        if (!next_field(head, list, ' ')) return std::nullopt;
        for (std::size_t start = 0;;) {
            const std::size_t comma = list.find(',', start);
            const std::string_view id = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
            // The limit is checked before each id is added, so a list longer than max_ids fails as
            // soon as the next id arrives. Every id, including one left empty by a stray comma,
            // must pass is_hex.
            if (m.ids.size() >= max_ids || !is_hex(id, client_id_chars)) return std::nullopt;
            m.ids.emplace_back(id);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    if (!head.empty()) return std::nullopt;  // nothing may follow the last field
    // An offer goes to exactly one receiver, while an answer may list several.
    if (m.kind == Message::Kind::offer && m.ids.size() != 1) return std::nullopt;
    m.text = text;
    // Only the one way of writing each message is taken (no stray spaces or separators).
    if (encode(m) != data) return std::nullopt;
    return m;
}

}  // namespace relay::cluster
