// A small JSON writer for the messages the host sends to the page. Texts from peers may hold any
// bytes: invalid UTF-8 is replaced, so the result is always well-formed JSON and, with the line and
// paragraph separators escaped too, a valid JavaScript string literal when quoted once more.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace roamlet::webrtc {

// `text` as a quoted JSON string.
std::string json_quote(std::string_view text);

// Builds one JSON object member by member, in the order given.
class JsonObject {
 public:
  JsonObject& text(std::string_view name, std::string_view value);
  JsonObject& number(std::string_view name, std::int64_t value);
  JsonObject& number(std::string_view name, std::uint64_t value);
  JsonObject& boolean(std::string_view name, bool value);
  JsonObject& raw(std::string_view name, std::string_view json);  // an already encoded value
  std::string str() const { return body_ + "}"; }

 private:
  void key(std::string_view name);
  std::string body_ = "{";
};

}  // namespace roamlet::webrtc
