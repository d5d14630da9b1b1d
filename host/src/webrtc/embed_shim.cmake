# Writes INPUT (a text file) into OUTPUT as the C++ array `page_shim_source`, byte by byte, so
# that no character of the script can end the literal early.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
file(WRITE ${OUTPUT}
  "// Generated from src/webrtc/shim.js; do not edit.\n"
  "namespace roamlet::webrtc {\n"
  "extern const char page_shim_source[];\n"
  "const char page_shim_source[] = \"${escaped}\";\n"
  "}  // namespace roamlet::webrtc\n")
