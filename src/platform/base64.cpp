// Standard Base64 decoding with the exact error offsets callers rely on.
//
// Decoding runs in quanta of four alphabet characters. A quantum made of four
// clean characters is the common case and goes through a fast path (32
// characters at a time with AVX2 where the processor has it, a table-driven
// quantum otherwise). Everything else — line breaks inside a quantum, padding,
// the end of the input and every error — goes through `careful_quantum`, which
// reads one quantum character by character. Because the fast paths only ever
// consume whole clean quanta, the result and every error offset are the same as
// if the careful reader had read the whole input.
#include "platform/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FD_BASE64_X86 1
#endif

namespace fd::base64 {

namespace {

constexpr std::uint8_t kBad = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kValues = make_values();

// kShifted[k][c]: the six bits of character c placed for position k of a
// quantum; a character outside the alphabet sets bit 24, which no combination
// of clean characters reaches.
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_shifted() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 256; ++c)
      t[k][c] = kValues[c] == kBad ? 0x01000000u : std::uint32_t{kValues[c]} << (18 - 6 * k);
  return t;
}
constexpr auto kShifted = make_shifted();

constexpr const char* kEncode = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline bool is_break(char c) { return c == '\n' || c == '\r'; }

Error illegal_at(std::size_t at) { return Error{"illegal base64 data at input byte " + std::to_string(at)}; }

enum class Step { more, done, failed };

// Reads one quantum from `in` at `si`, skipping line breaks, and writes its
// bytes at `out + o`. Returns `done` at the end of the data (clean end or
// padding), `failed` with `err` set, or `more`.
Step careful_quantum(std::string_view in, std::size_t& si, char* out, std::size_t& o, std::size_t& err) {
  const std::size_t n = in.size();
  std::uint8_t d[4] = {0, 0, 0, 0};
  std::size_t j = 0;
  bool last = false;
  while (j < 4) {
    if (si == n) {
      if (j == 0) return Step::done;
      // The last group is incomplete and padding is required.
      err = si - j;
      return Step::failed;
    }
    const char c = in[si++];
    const std::uint8_t v = kValues[static_cast<unsigned char>(c)];
    if (v != kBad) {
      d[j++] = v;
      continue;
    }
    if (is_break(c)) continue;
    if (c != '=' || j < 2) {
      err = si - 1;
      return Step::failed;
    }
    if (j == 2) {
      // "==" is needed; line breaks may stand between the two.
      while (si < n && is_break(in[si])) ++si;
      if (si == n) {
        err = n;
        return Step::failed;
      }
      if (in[si] != '=') {
        err = si - 1;
        return Step::failed;
      }
      ++si;
    }
    while (si < n && is_break(in[si])) ++si;
    if (si < n) {
      // Data after the padding.
      err = si;
      return Step::failed;
    }
    last = true;
    break;
  }
  const std::uint32_t v = std::uint32_t{d[0]} << 18 | std::uint32_t{d[1]} << 12 | std::uint32_t{d[2]} << 6 | d[3];
  // j is 2, 3 or 4 here: one, two or three bytes.
  out[o] = static_cast<char>(v >> 16);
  if (j > 2) out[o + 1] = static_cast<char>(v >> 8);
  if (j > 3) out[o + 2] = static_cast<char>(v);
  o += j - 1;
  return last ? Step::done : Step::more;
}

// Decodes from `si` to the end with table-driven clean quanta and careful
// quanta in between.
// What follows a run of clean quanta: line breaks are skipped, just as the
// careful reader skips them (so that wrapped lines go back to the fast
// paths), or else one quantum is read carefully. Gives the result once
// decoding has ended.
[[gnu::always_inline]] inline std::optional<Result<std::size_t>> between_quanta(std::string_view in, std::size_t& si, char* out, std::size_t& o) {
  const std::size_t n = in.size();
  if (si < n && (in[si] == '\n' || in[si] == '\r')) {
    do ++si;
    while (si < n && (in[si] == '\n' || in[si] == '\r'));
    return std::nullopt;
  }
  std::size_t err = 0;
  switch (careful_quantum(in, si, out, o, err)) {
    case Step::more:
      return std::nullopt;
    case Step::done:
      return Result<std::size_t>(o);
    case Step::failed:
      return Result<std::size_t>(std::unexpected(illegal_at(err)));
  }
  return std::nullopt;
}

Result<std::size_t> decode_rest(std::string_view in, std::size_t si, char* out, std::size_t o) {
  const std::size_t n = in.size();
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  for (;;) {
    while (si + 4 <= n) {
      const std::uint32_t v =
          kShifted[0][s[si]] | kShifted[1][s[si + 1]] | kShifted[2][s[si + 2]] | kShifted[3][s[si + 3]];
      if (v >> 24) break;
      // All four characters are read before the bytes are written, so
      // decoding in place is safe.
      out[o] = static_cast<char>(v >> 16);
      out[o + 1] = static_cast<char>(v >> 8);
      out[o + 2] = static_cast<char>(v);
      si += 4;
      o += 3;
    }
    if (auto end = between_quanta(in, si, out, o)) return *end;
  }
}

#ifdef FD_BASE64_X86

// The vector path: 32 characters are checked and translated at once (the
// nibble-table method), packed to 24 bytes and stored with one 32-byte store.
// A block that holds anything but alphabet characters has its leading clean
// quanta decoded, then one careful quantum takes over from there.
__attribute__((target("avx2"))) Result<std::size_t> decode_avx2(std::string_view in, char* out) {
  const std::size_t n = in.size();
  const std::size_t cap = max_decoded_size(n);
  const char* s = in.data();

  // For a character c with high nibble h and low nibble l, lo[l] & hi[h] is
  // zero exactly when c belongs to the alphabet. Each high-nibble class owns
  // one bit: 0x01 for 2x (only '+' and '/'), 0x02 for 3x (digits), 0x04 for 4x
  // and 6x (letters, not 0x40/0x60), 0x08 for 5x and 7x (letters up to 0x5A /
  // 0x7A), and 0x10 for the classes with no alphabet character at all.
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Added to a character by its high nibble to give its six-bit value; index
  // 1 is taken by '/' (high nibble 2, moved down by one).
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pack_shuffle = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                                5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

  std::size_t p = 0;
  std::size_t o = 0;
  while (p + 32 <= n && o + 32 <= cap) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i lo = _mm256_and_si256(v, nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi));
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(v, slash), hi));
    const __m256i values = _mm256_add_epi8(v, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, pack_shuffle), pack_lanes);

    if (_mm256_testz_si256(bad, bad)) {
      // Writes end at o + 32 <= 3p/4 + 32 <= p + 32: only bytes already read.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), packed);
      p += 32;
      o += 24;
      continue;
    }

    const auto bad_mask =
        ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bad, _mm256_setzero_si256())));
    const std::size_t clean = static_cast<std::size_t>(__builtin_ctz(bad_mask)) / 4;  // whole clean quanta
    if (clean > 0) {
      if (o + 32 <= p + 4 * clean) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), packed);
      } else {
        // Decoding in place near the start: a full store would overwrite
        // characters still to be read.
        alignas(32) char tmp[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), packed);
        std::memcpy(out + o, tmp, 3 * clean);
      }
      p += 4 * clean;
      o += 3 * clean;
    }
    if (auto end = between_quanta(in, p, out, o)) return *end;
  }
  return decode_rest(in, p, out, o);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif  // FD_BASE64_X86

}  // namespace

namespace detail {
Result<std::size_t> decode_portable(std::string_view in, char* out) { return decode_rest(in, 0, out, 0); }
}  // namespace detail

Result<std::size_t> decode(std::string_view in, char* out) {
#ifdef FD_BASE64_X86
  if (have_avx2()) return decode_avx2(in, out);
#endif
  return decode_rest(in, 0, out, 0);
}

Result<void> decode_append(std::string_view in, std::string& out) {
  const std::size_t old = out.size();
  Result<std::size_t> r;
  out.resize_and_overwrite(old + max_decoded_size(in.size()), [&](char* p, std::size_t) {
    r = decode(in, p + old);
    return r ? old + *r : old;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::string encode(std::string_view in, std::size_t wrap) {
  const std::size_t chars = (in.size() + 2) / 3 * 4;
  std::string s;
  s.reserve(chars + (wrap ? chars / wrap : 0));
  std::size_t col = 0;
  auto put = [&](char c) {
    s.push_back(c);
    if (wrap && ++col == wrap) {
      s.push_back('\n');
      col = 0;
    }
  };
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{b[i]} << 16 | std::uint32_t{b[i + 1]} << 8 | b[i + 2];
    put(kEncode[v >> 18]);
    put(kEncode[(v >> 12) & 63]);
    put(kEncode[(v >> 6) & 63]);
    put(kEncode[v & 63]);
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{b[i]} << 16;
    if (rest == 2) v |= std::uint32_t{b[i + 1]} << 8;
    put(kEncode[v >> 18]);
    put(kEncode[(v >> 12) & 63]);
    put(rest == 2 ? kEncode[(v >> 6) & 63] : '=');
    put('=');
  }
  return s;
}

}  // namespace fd::base64
