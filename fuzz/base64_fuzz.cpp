// links: fd_codec
// needs: src/platform/base64.cpp
// The Base64 decoder on arbitrary input, and on what the encoder wrote.
//   decode(encode(x)) == x, with and without line breaks;
//   decoding writes nothing past max_decoded_size bytes (the output buffer is
//     a heap block of exactly that size, so AddressSanitizer sees any byte
//     beyond it), and never reports more bytes than that;
//   the vector path and the portable path agree on every byte and error;
//   decoding in place, and into the same buffer starting before the input,
//   gives what decoding into a separate buffer gives.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base64.hpp"

namespace {

namespace b64 = fd::base64;

void fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): ", what, in.size());
  for (unsigned char c : in) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

struct Outcome {
  bool ok = false;
  std::string bytes;  // the decoded bytes, or the error text
  bool operator==(const Outcome&) const = default;
};

// Decodes `in` into a heap block of exactly `room` bytes.
template <class Decode>
Outcome decode_exact(Decode decode, std::string_view in, std::string_view whole) {
  const std::size_t room = b64::max_decoded_size(in.size());
  auto out = std::make_unique<char[]>(room);
  auto r = decode(in, out.get());
  if (!r) return {false, r.error().text};
  if (*r > room) fail("decode reported more bytes than max_decoded_size", whole);
  return {true, std::string(out.get(), *r)};
}

// Decodes the input after `lead` other bytes of one buffer into its start.
Outcome decode_shared(std::string_view in, std::size_t lead, std::string_view whole) {
  const std::size_t size = std::max(lead + in.size(), b64::max_decoded_size(in.size()));
  auto buf = std::make_unique<char[]>(size);
  std::memset(buf.get(), '#', lead);
  std::memcpy(buf.get() + lead, in.data(), in.size());
  auto r = b64::decode(std::string_view(buf.get() + lead, in.size()), buf.get());
  if (!r) return {false, r.error().text};
  if (*r > b64::max_decoded_size(in.size())) fail("decode reported more bytes than max_decoded_size", whole);
  return {true, std::string(buf.get(), *r)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Round trip of the encoder's output.
  for (std::size_t wrap : {std::size_t{0}, std::size_t{76}, std::size_t{1} + (size ? data[0] % 97 : 0)}) {
    std::string enc = b64::encode(in, wrap);
    std::string back;
    auto ok = b64::decode_append(enc, back);
    if (!ok) fail("decode of the encoder's output failed", in);
    if (back != in) fail("decode(encode(x)) != x", in);
  }

  // The input itself as Base64.
  Outcome fast = decode_exact([](std::string_view s, char* o) { return b64::decode(s, o); }, in, in);
  Outcome portable = decode_exact([](std::string_view s, char* o) { return b64::detail::decode_portable(s, o); }, in, in);
  if (!(fast == portable)) fail("vector and portable decoders disagree", in);

  std::string appended = "keep";
  auto ok = b64::decode_append(in, appended);
  if (ok.has_value() != fast.ok) fail("decode_append and decode disagree on success", in);
  if (ok && appended != "keep" + fast.bytes) fail("decode_append and decode disagree on the bytes", in);
  if (!ok && ok.error().text != fast.bytes) fail("decode_append and decode disagree on the error", in);

  for (std::size_t lead : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{32}}) {
    if (!(decode_shared(in, lead, in) == fast)) fail("decoding in the same buffer differs", in);
  }
  return 0;
}
