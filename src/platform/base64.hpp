#pragma once
// Standard Base64 (A-Z a-z 0-9 + /) with required "=" padding; carriage
// return and line feed are skipped wherever they stand.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace fd::base64 {

// An upper bound of the decoded size of `n` input bytes.
constexpr std::size_t max_decoded_size(std::size_t n) { return n / 4 * 3 + 3; }

// Decodes `in` into `out` (which needs max_decoded_size(in.size()) bytes) and
// returns the number of bytes written, or the error
// "illegal base64 data at input byte N" (N an offset into `in`). `out` may
// be the same memory as `in`, or start before it in the same buffer: decoding
// never writes ahead of what it read.
Result<std::size_t> decode(std::string_view in, char* out);

// Decodes `in` and appends the bytes to `out`.
Result<void> decode_append(std::string_view in, std::string& out);

// Encodes `in` (for tests and tools); `wrap` > 0 inserts "\n" every `wrap`
// output characters.
std::string encode(std::string_view in, std::size_t wrap = 0);

namespace detail {
// The decoder without its vector path; decode() must give the same results.
// Exposed so that tests can compare the two on any machine.
Result<std::size_t> decode_portable(std::string_view in, char* out);
}  // namespace detail

}  // namespace fd::base64
