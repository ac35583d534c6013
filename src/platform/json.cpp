// JSON field reader on RapidJSON's SAX reader.
//
// The document is parsed in situ (strings are unescaped where they stand, so
// a large member is never copied), iteratively (nesting costs no stack) and
// with numbers kept as text. Two things the reader would refuse although they
// are valid JSON are rewritten, at their own length so that error offsets do
// not move, before it runs:
//   - a \u escape of a lone UTF-16 surrogate becomes \ufffd;
//   - a number with a huge exponent or hundreds of digits (which the reader
//     refuses as too big even when it keeps numbers as text) becomes a zero
//     of the same length; its text is remembered for NumberField.
// The reader then sees only what it accepts, and every other syntax error is
// its own, with its offset.
#if defined(__SSE2__)
#define RAPIDJSON_SSE2
#include <emmintrin.h>
#endif
#define RAPIDJSON_NAMESPACE fd_rapidjson
#define RAPIDJSON_NAMESPACE_BEGIN namespace fd_rapidjson {
#define RAPIDJSON_NAMESPACE_END }
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstring>
#include <vector>

#include "platform/json.hpp"
#include "platform/ascii.hpp"

namespace fd::json {

namespace {

namespace rj = fd_rapidjson;

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t kSlack = 16;

// ---------------------------------------------------------------- rewriting

struct Rewrites {
  std::size_t nul = npos;                                  // first NUL byte, if any
  std::size_t control = npos;  // first raw control byte inside a string, if any
  std::vector<std::pair<std::size_t, std::string>> numbers;  // offset, original text
};

// The code unit of "\uXXXX" at buf[i], or -1.
long escape_unit(const char* buf, std::size_t n, std::size_t i) {
  if (i + 6 > n || buf[i] != '\\' || buf[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = hex_value(buf[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Index of the next '"', '\\' or control byte (NUL included) at or after i,
// or n.
std::size_t next_special(const char* buf, std::size_t n, std::size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i));
    // v <= 0x1F, unsigned: max(v, 0x1F) == 0x1F.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    if (const int m = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(m));
    i += 16;
  }
#endif
  for (; i < n; ++i)
    if (buf[i] == '"' || buf[i] == '\\' || static_cast<unsigned char>(buf[i]) < 0x20) return i;
  return n;
}

// Scans the string whose opening quote is at buf[i - 1]; returns the index
// after its closing quote (or where scanning stopped).
std::size_t rewrite_string(char* buf, std::size_t n, std::size_t i, Rewrites& rw) {
  for (;;) {
    i = next_special(buf, n, i);
    if (i >= n) return n;
    if (buf[i] == '"') return i + 1;
    if (buf[i] == '\0') {
      rw.nul = i;
      return n;
    }
    if (buf[i] != '\\') {
      // A raw control byte: malformed wherever it stands. The reader's own
      // vector scan lets 0x1A to 0x1F through, so it is caught here.
      if (rw.control == npos) rw.control = i;
      ++i;
      continue;
    }
    // A backslash: an escape of two characters, or of six for \u.
    const long unit = escape_unit(buf, n, i);
    if (unit < 0) {
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = escape_unit(buf, n, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
      std::memcpy(buf + i, "\\ufffd", 6);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      std::memcpy(buf + i, "\\ufffd", 6);
    }
    i += 6;
  }
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the number at buf[i] against the JSON grammar; returns its end. If it
// is valid and too big for the reader, it is replaced by "0e0...0".
std::size_t rewrite_number(char* buf, std::size_t n, std::size_t i, Rewrites& rw) {
  const std::size_t start = i;
  if (i < n && buf[i] == '-') ++i;
  if (i >= n || !is_digit(buf[i])) return i;
  const std::size_t int_start = i;
  if (buf[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(buf[i])) ++i;
  }
  const std::size_t int_digits = i - int_start;
  if (i < n && buf[i] == '.') {
    ++i;
    if (i >= n || !is_digit(buf[i])) return i;
    while (i < n && is_digit(buf[i])) ++i;
  }
  std::size_t exp_digits = 0;  // significant digits of a positive exponent
  if (i < n && (buf[i] == 'e' || buf[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (buf[i] == '+' || buf[i] == '-')) negative = buf[i++] == '-';
    if (i >= n || !is_digit(buf[i])) return i;
    while (i < n && buf[i] == '0') ++i;
    const std::size_t sig = i;
    while (i < n && is_digit(buf[i])) ++i;
    if (!negative) exp_digits = i - sig;
  }
  // The reader gives up past about 308 integer digits or an exponent above
  // 308; anything near that is rewritten.
  // Only a whole token is rewritten: one that stands between delimiters.
  // The tail of a malformed token such as 1-1E999 must stay as written, so
  // that the reader refuses the document.
  const auto number_char = [](char c) {
    return is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  };
  const bool whole = (start == 0 || !number_char(buf[start - 1])) && (i == n || !number_char(buf[i]));
  if (whole && (int_digits >= 300 || exp_digits >= 3)) {
    rw.numbers.emplace_back(start, std::string(buf + start, i - start));
    buf[start] = '0';
    buf[start + 1] = 'e';
    std::memset(buf + start + 2, '0', i - start - 2);
  }
  return i;
}

void rewrite(char* buf, std::size_t n, Rewrites& rw) {
  std::size_t i = 0;
  while (i < n) {
    const char c = buf[i];
    if (c == '"') {
      i = rewrite_string(buf, n, i + 1, rw);
      if (rw.nul != npos) return;
    } else if (c == '-' || is_digit(c)) {
      i = rewrite_number(buf, n, i, rw);
    } else if (c == '\0') {
      rw.nul = i;
      return;
    } else {
      ++i;
    }
  }
}

// ---------------------------------------------------------------- UTF-8

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return left >= 3 && cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(s, i);
    if (len == 0) return i;
    i += len;
  }
  return npos;
}

// `s` with each byte that is not part of well-formed UTF-8 read as U+FFFD.
void assign_utf8(std::string& dst, std::string_view s) {
  std::size_t bad = first_invalid_utf8(s);
  if (bad == npos) {
    dst.assign(s);
    return;
  }
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, bad));
  for (std::size_t i = bad; i < s.size();) {
    const std::size_t len = utf8_sequence(s, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  dst = std::move(out);
}

// ---------------------------------------------------------------- matching

struct Slot {
  std::string_view value;
  bool set = false;
};

// Collects the values of the asked-for members of the top-level object. The
// values stay views into the parsed buffer until the whole document has been
// accepted.
class Collector {
 public:
  Collector(const char* base, std::span<const TextField> texts, std::span<const ViewField> views,
            std::span<const NumberField> numbers)
      : base_(base), texts_(texts), views_(views), numbers_(numbers), slots_(texts.size() + views.size()),
        number_slots_(numbers.size()) {}

  bool Null() {
    value_done();
    return true;
  }
  bool Bool(bool) { return scalar("bool"); }
  bool Int(int) { return scalar("number"); }
  bool Uint(unsigned) { return scalar("number"); }
  bool Int64(std::int64_t) { return scalar("number"); }
  bool Uint64(std::uint64_t) { return scalar("number"); }
  bool Double(double) { return scalar("number"); }
  bool RawNumber(const char* s, rj::SizeType len, bool) {
    if (depth_ == 1 && number_ >= 0) number_slots_[static_cast<std::size_t>(number_)] = {{s, len}, true};
    return scalar("number");
  }
  bool String(const char* s, rj::SizeType len, bool) {
    if (depth_ == 0) {
      top_error("string");
    } else if (depth_ == 1 && field_ >= 0) {
      slots_[static_cast<std::size_t>(field_)] = {{s, len}, true};
    }
    value_done();
    return true;
  }
  bool StartObject() {
    container("object");
    return true;
  }
  bool Key(const char* s, rj::SizeType len, bool) {
    if (depth_ == 1) match({s, len});
    return true;
  }
  bool EndObject(rj::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() {
    container("array");
    return true;
  }
  bool EndArray(rj::SizeType) {
    --depth_;
    return true;
  }

  const std::string& error() const { return error_; }

  void commit(const Rewrites& rw) const {
    for (std::size_t i = 0; i < texts_.size(); ++i)
      if (slots_[i].set) assign_utf8(*texts_[i].value, slots_[i].value);
    for (std::size_t i = 0; i < views_.size(); ++i)
      if (slots_[texts_.size() + i].set) *views_[i].value = slots_[texts_.size() + i].value;
    for (std::size_t i = 0; i < numbers_.size(); ++i) {
      if (!number_slots_[i].set) continue;
      const std::string_view text = number_slots_[i].value;
      std::string value(text);
      const auto at = static_cast<std::size_t>(text.data() - base_);
      for (const auto& [offset, original] : rw.numbers)
        if (offset == at) value = original;
      *numbers_[i].value = std::move(value);
    }
  }

 private:
  std::string_view field_name(int f) const {
    const auto i = static_cast<std::size_t>(f);
    return i < texts_.size() ? texts_[i].name : views_[i - texts_.size()].name;
  }

  void match(std::string_view key) {
    const int count = static_cast<int>(texts_.size() + views_.size());
    field_ = -1;
    for (int f = 0; f < count && field_ < 0; ++f)
      if (field_name(f) == key) field_ = f;
    for (int f = 0; f < count && field_ < 0; ++f)
      if (iequals(field_name(f), key)) field_ = f;
    number_ = -1;
    for (std::size_t i = 0; i < numbers_.size(); ++i)
      if (numbers_[i].name == key) number_ = static_cast<int>(i);
  }

  void value_done() {
    if (depth_ == 1) field_ = number_ = -1;
  }

  void top_error(const char* kind) {
    if (error_.empty()) error_ = std::string("json: cannot unmarshal ") + kind + " into response";
  }

  void field_error(const char* kind) {
    if (error_.empty())
      error_ = std::string("json: cannot unmarshal ") + kind + " into response field " +
               std::string(field_name(field_)) + " of type string";
  }

  bool scalar(const char* kind) {
    if (depth_ == 0) top_error(kind);
    else if (depth_ == 1 && field_ >= 0) field_error(kind);
    value_done();
    return true;
  }

  void container(const char* kind) {
    if (depth_ == 0) {
      if (std::strcmp(kind, "object") != 0) top_error(kind);
    } else if (depth_ == 1 && field_ >= 0) {
      field_error(kind);
    }
    value_done();
    ++depth_;
  }

  const char* base_;
  std::span<const TextField> texts_;
  std::span<const ViewField> views_;
  std::span<const NumberField> numbers_;
  std::vector<Slot> slots_;         // texts, then views
  std::vector<Slot> number_slots_;  // numbers
  std::size_t depth_ = 0;
  int field_ = -1;   // text or view field the next value belongs to
  int number_ = -1;  // number field the next value belongs to
  std::string error_;
};

std::string syntax_error(std::size_t offset, const char* message) {
  std::string m = message;
  if (!m.empty() && m.back() == '.') m.pop_back();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return "invalid JSON at byte " + std::to_string(offset) + ": " + m;
}

}  // namespace

Result<void> read_fields_in_place(std::string& doc, std::span<const TextField> texts,
                                  std::span<const ViewField> views, std::span<const NumberField> numbers) {
  // The reader's vector scan loads aligned 16-byte blocks and may read up to
  // 15 bytes past the terminating NUL: keep them inside the allocation.
  if (doc.capacity() < doc.size() + kSlack) doc.reserve(doc.size() + kSlack);
  char* buf = doc.data();
  const std::size_t n = doc.size();
  Rewrites rw;
  rewrite(buf, n, rw);

  Collector collector(buf, texts, views, numbers);
  rj::Reader reader;
  rj::InsituStringStream stream(buf);  // buf[n] is the string's terminating NUL
  constexpr unsigned kFlags = rj::kParseInsituFlag | rj::kParseIterativeFlag | rj::kParseNumbersAsStringsFlag;
  const rj::ParseResult parsed = reader.Parse<kFlags>(stream, collector);
  if (parsed.IsError() && (rw.control == npos || parsed.Offset() <= rw.control)) {
    // The reader takes a NUL byte for the end of the text.
    if (parsed.Offset() == rw.nul) return fail(syntax_error(rw.nul, "unexpected NUL byte"));
    return fail(syntax_error(parsed.Offset(), rj::GetParseError_En(parsed.Code())));
  }
  if (rw.control != npos) return fail(syntax_error(rw.control, "invalid escape character in string"));
  if (rw.nul != npos) return fail(syntax_error(rw.nul, "unexpected NUL byte"));
  if (!collector.error().empty()) return fail(collector.error());
  collector.commit(rw);
  return {};
}

Result<void> read_fields(std::string_view doc, std::span<const TextField> texts,
                         std::span<const NumberField> numbers) {
  std::string copy;
  copy.reserve(doc.size() + kSlack);
  copy.assign(doc);
  return read_fields_in_place(copy, texts, {}, numbers);
}

}  // namespace fd::json
