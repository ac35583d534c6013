// links: forgedocs_service
// needs: src/forge.cpp src/platform/json.cpp src/platform/base64.cpp
// The forge answer decoder (JSON, then Base64). The first byte chooses:
//   0..127   the rest is an answer body as it may come from a forge: no
//            crash, and accepted bodies decode to at most 3/4 of their size;
//   128..255 the rest is a file, sent as a well-formed answer whose shape
//            the next bytes vary (line breaks in the Base64, letter case of
//            the member names, extra and null members, a "size" that is
//            right or wrong): a right answer gives the file back, a "size"
//            that does not match is refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "forge.hpp"
#include "platform/base64.hpp"

namespace {

void fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): ", what, in.size());
  for (unsigned char c : in) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// A JSON string literal for `s` (Base64 text and fixed names only).
std::string lit(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  if (data[0] < 128) {
    std::string_view body = whole.substr(1);
    auto r = forgedocs::decodeanswer(std::string(body));
    if (r && r->size() > body.size() / 4 * 3 + 3) fail("decoded more bytes than the answer can hold", whole);
    return 0;
  }

  // Shape bits from the second byte, the file from the rest.
  unsigned shape = size > 1 ? data[1] : 0;
  std::string_view file = size > 2 ? whole.substr(2) : std::string_view();
  std::string content = fd::base64::encode(file, (shape & 1) ? 60 : 0);
  if (shape & 2) {  // CR LF line breaks instead of LF
    std::string crlf;
    for (char c : content) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    content = crlf;
  }
  const bool wrong_size = (shape & 0x30) == 0x30;
  std::string body = "{";
  if (shape & 4) body += "\"type\":\"file\",\"encoding\":null,\"content\":null,\"links\":{\"self\":[1,2,{}]},";
  body += (shape & 8) ? "\"Encoding\":" : "\"encoding\":";
  body += lit("base64");
  body += ",";
  body += (shape & 8) ? "\"CONTENT\":" : "\"content\":";
  body += lit(content);
  if (shape & 0x10) body += ",\"size\":" + std::to_string(file.size() + (wrong_size ? 1 : 0));
  if (shape & 0x40) body += ",\"sha\":\"0123abc\",\"size2\":1e999";
  body += "}";
  if (shape & 0x80) body = " \n\t" + body + "\r\n ";

  auto r = forgedocs::decodeanswer(std::string(body));
  if (wrong_size) {
    if (r) fail("an answer whose size does not match was accepted", whole);
  } else {
    if (!r) fail("a well-formed answer was refused", whole);
    if (*r != file) fail("the decoded file differs from the one sent", whole);
  }
  return 0;
}
