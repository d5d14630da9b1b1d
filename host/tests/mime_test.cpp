#include "mime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace roamlet {
namespace {

using Bytes = std::vector<unsigned char>;

struct Case {
  std::string_view key;
  Bytes content;
  std::string_view mime;
};

TEST(Mime, LeadingBytesThenExtensionThenHtml) {
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const Bytes wasm = {0x00, 'a', 's', 'm', 0x01, 0, 0, 0};
  const Bytes text = {'h', 'i'};
  const Case cases[] = {
      {"/x.js", png, "image/png"},  // the content wins over the name
      {"/x.css", wasm, "application/wasm"},
      {"/x.wasm", text, "text/html"},  // a name alone does not make WebAssembly
      {"/x.png", text, "text/html"},
      {"/x.wasm", {0x00, 'a', 's'}, "text/html"},  // too short to be the magic number
      {"/x.png", {0x89, 'P', 'N', 'G'}, "text/html"},
      {"/x.js", {}, "text/javascript"},
      {"/a/b.min.js", text, "text/javascript"},
      {"/x.json", text, "application/json"},
      {"/x.txt", text, "text/plain"},
      {"/x.woff2", text, "font/woff2"},
      {"/x.woff", text, "font/woff"},
      {"/x.jsx", text, "text/html"},       // not ".js"
      {"/a.js/readme", text, "text/html"},  // a dot in a folder name is no extension
      {"/noext", text, "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(mime_type(c.key, c.content), c.mime);
  }
}

}  // namespace
}  // namespace roamlet
