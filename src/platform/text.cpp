#include "platform/text.hpp"

#include <utf8proc.h>

#include <array>
#include <cstddef>
#include <cstring>

namespace fd {

namespace {

using uchar = unsigned char;

// ---------------------------------------------------------------------------
// UTF-8 decoding

struct Decoded {
  char32_t cp;
  std::size_t len;  // 0: the byte at the front is not part of valid UTF-8
};

// Decodes one character at the front of [p, p + n), n >= 1, strictly: no
// overlong forms, no surrogates, nothing above U+10FFFF. On any fault only the
// first byte is rejected, so the caller steps one byte and tries again.
inline Decoded decode(const uchar* p, std::size_t n) {
  const uchar b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [](uchar b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return {0, 0};  // continuation byte or overlong C0/C1 lead
  if (b0 < 0xE0) {
    if (n < 2 || !cont(p[1])) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (b0 < 0xF0) {
    if (n < 3) return {0, 0};
    const uchar lo = b0 == 0xE0 ? 0xA0 : 0x80;  // E0: overlong below A0
    const uchar hi = b0 == 0xED ? 0x9F : 0xBF;  // ED: surrogates from A0
    if (p[1] < lo || p[1] > hi || !cont(p[2])) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (b0 < 0xF5) {
    if (n < 4) return {0, 0};
    const uchar lo = b0 == 0xF0 ? 0x90 : 0x80;  // F0: overlong below 90
    const uchar hi = b0 == 0xF4 ? 0x8F : 0xBF;  // F4: above U+10FFFF from 90
    if (p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4};
  }
  return {0, 0};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---------------------------------------------------------------------------
// Trimming

inline bool ascii_space(uchar c) { return c == ' ' || static_cast<unsigned>(c - 0x09) < 5; }

// Length of the white-space character that [p, p + n) starts with, or 0.
// Every non-ASCII White_Space character is one of a few exact byte sequences,
// so matching the bytes also proves they are valid UTF-8.
inline std::size_t space_at(const uchar* p, std::size_t n) {
  const uchar c = p[0];
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  switch (c) {
    case 0xC2:  // U+0085, U+00A0
      return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return n >= 3 && p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (n < 3) return 0;
      if (p[1] == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        const uchar t = p[2];
        return (t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF ? 3 : 0;
      }
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return n >= 3 && p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the white-space character that [p, p + n) ends with, or 0. A
// matching suffix begins with a lead byte, and UTF-8 is self-synchronising, so
// a forward reading of the whole text would find the same character there.
inline std::size_t space_before(const uchar* p, std::size_t n) {
  const uchar c = p[n - 1];
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  if (n >= 2 && space_at(p + n - 2, 2) == 2) return 2;
  if (n >= 3 && space_at(p + n - 3, 3) == 3) return 3;
  return 0;
}

// ---------------------------------------------------------------------------
// Quoting

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a quoted text copies unchanged without looking further: printable
// ASCII other than the double quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

inline void append_hex_byte(std::string& out, uchar b) {
  const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
  out.append(esc, 4);
}

// The escape for an ASCII control byte (below 0x20, or 0x7F).
inline void append_control(std::string& out, uchar b) {
  char short_form = 0;
  switch (b) {
    case '\a': short_form = 'a'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    case '\v': short_form = 'v'; break;
    default: break;
  }
  if (short_form) {
    const char esc[2] = {'\\', short_form};
    out.append(esc, 2);
  } else {
    append_hex_byte(out, b);
  }
}

inline bool printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;  // L, M, N, P, S
}

// Writes one valid character the way a literal quoted with `quote` shows it.
void append_escaped_char(std::string& out, char32_t cp, char quote) {
  if (cp == static_cast<char32_t>(quote) || cp == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(cp));
  } else if (printable(cp)) {
    append_utf8(out, cp);
  } else if (cp < 0x20 || cp == 0x7F) {
    append_control(out, static_cast<uchar>(cp));
  } else if (cp < 0x10000) {
    const char esc[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF],
                         kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
    out.append(esc, 6);
  } else {
    char esc[10] = {'\\', 'U'};
    for (int i = 0; i < 8; ++i) esc[2 + i] = kHex[(cp >> (28 - 4 * i)) & 0xF];
    out.append(esc, 10);
  }
}

// A single-quoted character literal, for %q given an integer.
void append_quoted_char(std::string& out, long long v) {
  char32_t cp = 0xFFFD;
  if (v >= 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = static_cast<char32_t>(v);
  out.push_back('\'');
  append_escaped_char(out, cp, '\'');
  out.push_back('\'');
}

// ---------------------------------------------------------------------------
// Formatting

void append_int(std::string& out, long long v) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                               : static_cast<unsigned long long>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--p = '-';
  out.append(p, end);
}

void append_duration(std::string& out, std::chrono::nanoseconds d);

// The default text form of an argument (%v).
void append_value(std::string& out, const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Text: out.append(a.text()); break;
    case Arg::Kind::Int: append_int(out, a.integer()); break;
    case Arg::Kind::Duration: append_duration(out, a.duration()); break;
  }
}

std::string_view type_name(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Text: return "string";
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Duration: return "time.Duration";
  }
  return "?";
}

// A verb that does not suit its argument: %!x(type=value).
void append_bad_verb(std::string& out, std::string_view verb, const Arg& a) {
  out.append("%!");
  out.append(verb);
  out.push_back('(');
  out.append(type_name(a));
  out.push_back('=');
  append_value(out, a);
  out.push_back(')');
}

// Fills [.., end) backwards with the fraction digits of v at `prec` places,
// dropping trailing zeros (and the point when nothing is left); returns the
// new start and v without those digits.
char* put_fraction(char* w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* put_uint(char* w, std::uint64_t v) {
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  return w;
}

void append_duration(std::string& out, std::chrono::nanoseconds d) {
  char buf[40];
  char* const end = buf + sizeof buf;
  char* w = end;
  const long long n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = neg ? 0ULL - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    // Below one second: one unit (ns, µs, ms) with a fraction.
    *--w = 's';
    int prec = 0;
    if (u == 0) {
      out.append("0s");
      return;
    } else if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN, C2 B5
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = put_fraction(w, u, prec);
    w = put_uint(w, u);
  } else {
    *--w = 's';
    w = put_fraction(w, u, 9);
    w = put_uint(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = put_uint(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = put_uint(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  out.append(w, end);
}

}  // namespace

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uchar*>(s.data());
  std::size_t b = 0, e = s.size();
  while (b < e) {
    const std::size_t k = space_at(p + b, e - b);
    if (!k) break;
    b += k;
  }
  while (e > b) {
    const std::size_t k = space_before(p + b, e - b);
    if (!k) break;
    e -= k;
  }
  return s.substr(b, e - b);
}

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const uchar*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy a run of plain ASCII in one go.
    std::size_t j = i;
    while (j < n && kPlain[p[j]]) ++j;
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i == n) break;
    }
    const uchar c = p[i];
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else {
        append_control(out, c);
      }
      ++i;
      continue;
    }
    const Decoded d = decode(p + i, n - i);
    if (d.len == 0) {
      append_hex_byte(out, c);
      ++i;
    } else {
      if (printable(d.cp)) {
        out.append(s.data() + i, d.len);  // already valid UTF-8: copy the bytes
      } else {
        append_escaped_char(out, d.cp, '"');
      }
      i += d.len;
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

void append_escaped_controls(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const uchar*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j < n && p[j] >= 0x20 && p[j] != 0x7F) ++j;
    out.append(s.data() + i, j - i);
    if (j == n) break;
    append_control(out, p[j]);
    i = j + 1;
  }
}

std::string format_duration(std::chrono::nanoseconds d) {
  std::string out;
  append_duration(out, d);
  return out;
}

void format_to(std::string& out, std::string_view fmt, std::initializer_list<Arg> args) {
  const Arg* arg = args.begin();
  const Arg* const args_end = args.end();
  std::size_t i = 0;
  const std::size_t n = fmt.size();
  while (i < n) {
    const std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i == n) {
      out.append("%!(NOVERB)");
      break;
    }
    // The verb is one character; a byte that is not valid UTF-8 shows as U+FFFD.
    const auto* vp = reinterpret_cast<const uchar*>(fmt.data() + i);
    const Decoded vd = decode(vp, n - i);
    const std::size_t vlen = vd.len ? vd.len : 1;
    const std::string_view verb = vd.len ? fmt.substr(i, vlen) : std::string_view("\uFFFD");
    i += vlen;
    if (verb == "%") {
      out.push_back('%');
      continue;
    }
    if (arg == args_end) {
      out.append("%!");
      out.append(verb);
      out.append("(MISSING)");
      continue;
    }
    const Arg& a = *arg++;
    const char v = verb.size() == 1 ? verb[0] : 0;
    switch (v) {
      case 'v':
        append_value(out, a);
        break;
      case 's':
        if (a.kind() == Arg::Kind::Int) {
          append_bad_verb(out, verb, a);
        } else {
          append_value(out, a);
        }
        break;
      case 'd':
        if (a.kind() == Arg::Kind::Int) {
          append_int(out, a.integer());
        } else if (a.kind() == Arg::Kind::Duration) {
          append_int(out, a.duration().count());  // a duration is a count of nanoseconds
        } else {
          append_bad_verb(out, verb, a);
        }
        break;
      case 'q':
        if (a.kind() == Arg::Kind::Text) {
          append_quoted(out, a.text());
        } else if (a.kind() == Arg::Kind::Int) {
          append_quoted_char(out, a.integer());
        } else {
          std::string text;
          append_duration(text, a.duration());
          append_quoted(out, text);
        }
        break;
      default:
        append_bad_verb(out, verb, a);
        break;
    }
  }
}

std::string format(std::string_view fmt, std::initializer_list<Arg> args) {
  std::string out;
  format_to(out, fmt, args);
  return out;
}

}  // namespace fd
