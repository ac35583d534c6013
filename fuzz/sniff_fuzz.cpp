// links: fd_codec
// needs: src/platform/sniff.cpp
// The content sniffer on arbitrary bodies. Its answer becomes a response
// header, so it must be a non-empty line of printable ASCII; only the first
// 512 bytes may count, and the answer does not depend on what follows them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sniff.hpp"

namespace {

void fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): ", what, in.size());
  for (unsigned char c : in) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A heap copy of exactly the input's size, so that a read past the end of
  // the body is seen.
  auto copy = std::make_unique<char[]>(size ? size : 1);
  if (size) std::memcpy(copy.get(), data, size);
  std::string_view in(copy.get(), size);

  std::string type(fd::sniff_content_type(in));
  if (type.empty()) fail("empty content type", in);
  for (unsigned char c : type)
    if (c < 0x20 || c >= 0x7F) fail("content type with a byte that is not printable ASCII", in);
  if (size > 512 && fd::sniff_content_type(in.substr(0, 512)) != type)
    fail("bytes after the first 512 changed the content type", in);
  if (size <= 512) {
    std::string longer(in);
    longer.append(600, static_cast<char>(size ? data[0] : 'x'));
    if (fd::sniff_content_type(longer) != fd::sniff_content_type(longer.substr(0, 512)))
      fail("bytes after the first 512 changed the content type", in);
  }
  return 0;
}
