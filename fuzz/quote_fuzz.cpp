// links: fd_text
// %q quoting (and the other text helpers) on arbitrary bytes.
//   quote: the output begins and ends with a double quote, holds no other
//     unescaped double quote, is valid UTF-8 without a control character
//     (C0, DEL or C1), and reading its escapes back gives the input;
//   append_escaped_controls: no control byte left, and only they change;
//   trim: a piece of the input that trims to itself;
//   format with the input as the format: no crash, and a %q verb writes the
//     argument exactly as quote does.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace {

void fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): ", what, in.size());
  for (unsigned char c : in) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Strict UTF-8: the code point at s[i] and its length, or nothing.
std::optional<std::pair<char32_t, std::size_t>> next_char(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return std::pair<char32_t, std::size_t>{c, 1};
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return std::nullopt;
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{cp, n};
}

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the escapes of a quoted text back (without its quotes); nothing on a
// malformed escape.
std::optional<std::string> unquote(std::string_view q) {
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    char e = q[i];
    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits) {
      if (i + digits >= q.size()) return std::nullopt;
      unsigned long v = 0;
      for (std::size_t k = 1; k <= digits; ++k) {
        int h = hexval(q[i + k]);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(h);
      }
      i += digits;
      if (e == 'x')
        out += static_cast<char>(v);
      else
        put_utf8(out, static_cast<char32_t>(v));
      continue;
    }
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

bool control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void check_quote(std::string_view in) {
  std::string q = fd::quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') fail("quote output not in double quotes", in);
  std::string_view inner(q.data() + 1, q.size() - 2);
  for (std::size_t i = 0; i < inner.size();) {
    auto c = next_char(inner, i);
    if (!c) fail("quote output is not valid UTF-8", in);
    if (control(c->first)) fail("quote output holds a control character", in);
    if (c->first == '"') fail("quote output holds an unescaped double quote", in);
    if (c->first == '\\') ++i;  // the escaped character is ASCII
    i += c->second;
  }
  auto back = unquote(inner);
  if (!back) fail("quote output has a malformed escape", in);
  if (*back != in) fail("unquote(quote(x)) != x", in);

  std::string appended = "prefix";
  fd::append_quoted(appended, in);
  if (appended != "prefix" + q) fail("append_quoted differs from quote", in);
}

void check_controls(std::string_view in) {
  std::string out;
  fd::append_escaped_controls(out, in);
  for (unsigned char c : out)
    if (c < 0x20 || c == 0x7F) fail("append_escaped_controls left a control byte", in);
  bool any = false;
  for (unsigned char c : in) any |= c < 0x20 || c == 0x7F;
  if (!any && out != in) fail("append_escaped_controls changed text without control bytes", in);
}

void check_trim(std::string_view in) {
  std::string_view t = fd::trim(in);
  if (!t.empty() && (t.data() < in.data() || t.data() + t.size() > in.data() + in.size()))
    fail("trim result is not a piece of the input", in);
  if (fd::trim(t) != t) fail("trim is not idempotent", in);
}

void check_format(std::string_view in) {
  (void)fd::format(in, {"text", 42, std::chrono::milliseconds(1500)});
  std::string q = fd::format("%q", {in});
  if (q != fd::quote(in)) fail("format %q differs from quote", in);
  std::string s = fd::format("<%s>", {in});
  if (s != "<" + std::string(in) + ">") fail("format %s changed its argument", in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_quote(in);
  check_controls(in);
  check_trim(in);
  check_format(in);
  return 0;
}
